#pragma once
// How the host's peer endpoint reaches the outside world: an optional private relay
// and a short list of direct socket addresses, with the rules a record must pass.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessel_network/url.hpp"

namespace tessel_network {

// The endpoint's configuration of one relay.
struct RelayConfig {
  Url url;
  std::optional<std::string> auth_token;  // the relay access key, when one is set
  bool operator==(const RelayConfig&) const = default;
};

// The part of a PeerNetwork that goes into an invitation. Borrows from the record,
// which must outlive it.
struct AddressHints {
  const std::optional<std::string>& relay_url;
  std::span<const std::string> direct_addresses;

  // {"direct_addresses": [...], "relay_url": "..."}, each member only when set/non-empty.
  nlohmann::json to_json() const;
};

struct PeerNetwork {
  // After validation: at most 8, each in canonical text, no two equal.
  std::vector<std::string> direct_addresses;
  // After validation: canonical (canonical_relay_url).
  std::optional<std::string> relay_url;
  // After validation: 1 to 256 bytes, no byte below 0x20 nor 0x7F, only with relay_url.
  std::optional<std::string> relay_access_key;

  // The normalised record, or nullopt when any rule fails; carries no message, each
  // caller words the refusal itself.
  static std::optional<PeerNetwork> validate(PeerNetwork network);

  // The relay of `relay_url` with the access key as its token; nullopt without a
  // relay_url or when it does not parse. Meant for validated records.
  std::optional<RelayConfig> relay_config() const;

  AddressHints address_hints() const { return {relay_url, direct_addresses}; }

  // The invitation's "network" member: the address hints plus "relay_access_key" when
  // set, members in alphabetical order; an empty record gives {}.
  nlohmann::json invitation_value() const;

  bool operator==(const PeerNetwork&) const = default;
};

// Most direct addresses a record may carry, counted before duplicates are dropped.
inline constexpr std::size_t kMaxDirectAddresses = 8;

// The canonical text of one direct address: "a.b.c.d:port" or "[v6]:port" with RFC
// 5952 text (IPv4-mapped addresses as ::ffff:a.b.c.d, a non-zero numeric zone after
// "%"). nullopt for host names, port 0, unspecified and multicast addresses.
std::optional<std::string> canonical_direct_address(std::string_view text);

}  // namespace tessel_network
