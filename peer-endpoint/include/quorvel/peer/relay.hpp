#pragma once
// Relay servers the endpoint may use, keyed by their URL text. The URL is kept as the
// caller gave it (callers canonicalise); maps keep ascending order of URL text.

#include <optional>
#include <string>
#include <vector>

namespace quorvel::peer {

// Whether the endpoint is registered at a relay.
enum class RelayLink { connected, disconnected };

struct RelayConfig {
  std::string url;
  std::optional<std::string> auth_token;  // the relay's access key, never logged
  // A PEM file of the CA certificates the relay's certificate is checked against, for a
  // private relay with a CA of its own; nothing: the system trust store.
  std::optional<std::string> ca_file = std::nullopt;

  bool operator==(const RelayConfig&) const = default;
};

class RelayMap {
 public:
  RelayMap() = default;
  explicit RelayMap(std::vector<RelayConfig> relays);

  std::vector<std::string> urls() const;
  const std::vector<RelayConfig>& relays() const { return relays_; }
  bool contains(const std::string& url) const;
  bool empty() const { return relays_.empty(); }
  std::size_t size() const { return relays_.size(); }

  // Replaces a relay of the same URL; returns the replaced one.
  std::optional<RelayConfig> insert(RelayConfig relay);
  // Returns the removed relay; nothing when the map had none of that URL.
  std::optional<RelayConfig> remove(const std::string& url);

  bool operator==(const RelayMap&) const = default;

 private:
  std::vector<RelayConfig> relays_;
};

class RelayMode {
 public:
  enum class Kind { preset, custom, disabled };
  // The preset's public relays (none in this build's preset).
  static RelayMode preset() { return RelayMode(Kind::preset, {}); }
  static RelayMode custom(RelayMap map) { return RelayMode(Kind::custom, std::move(map)); }
  static RelayMode disabled() { return RelayMode(Kind::disabled, {}); }

  Kind kind() const { return kind_; }
  const RelayMap& map() const { return map_; }

 private:
  RelayMode(Kind kind, RelayMap map) : kind_(kind), map_(std::move(map)) {}
  Kind kind_;
  RelayMap map_;
};

// The public relays of the default preset. Empty: the project runs no public relays and
// nothing may contact a server off the machine unless a relay is configured.
RelayMap default_relay_map();

}  // namespace quorvel::peer
