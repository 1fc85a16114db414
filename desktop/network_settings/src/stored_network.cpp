/*
 * Reads, writes, validates and updates the relay settings record. Stored text and requested
 * changes pass through the same shape check, read_three, which looks at JSON types only and not at
 * whether the URL or key is acceptable. Those rules apply later: network() and problem() check a
 * stored record only while it is enabled, whereas updated() checks each change and stores the URL
 * in canonical form.
 */
#include <utility>

#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "tessel_network/relay_url.hpp"

namespace agent_tessel_desktop_lib::network_settings {
namespace {

using quorvel::json::Json;

// The three values shared by the stored record and the requested change.
struct ThreeValues {
  bool enabled = false;
  std::string relay_url;
  std::optional<std::string> access_key;
};

// An object with the three keys, or the array of exactly three values in their order.
std::optional<ThreeValues> read_three(const Json& value) {
  const Json* enabled = nullptr;
  const Json* relay_url = nullptr;
  const Json* access_key = nullptr;
  if (value.is_object()) {
    // A missing key gives a null pointer instead of failing at once, so the checks below can
    // require two values and leave access_key optional. The pointers refer into value and copy
    // nothing.
    auto member = [&](const char* key) -> const Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    enabled = member("enabled");
    relay_url = member("relay_url");
    access_key = member("access_key");
  } else if (value.is_array() && value.size() == 3) {
    enabled = &value[0];
    relay_url = &value[1];
    access_key = &value[2];
  } else {
    return std::nullopt;
  }
  if (!enabled || !enabled->is_boolean() || !relay_url || !relay_url->is_string()) {
    return std::nullopt;
  }
  ThreeValues three{enabled->get<bool>(), relay_url->get<std::string>(), std::nullopt};
  // Absent and null both leave the key as nullopt. An empty string is kept as it is, because
  // updated() gives it a different meaning.
  if (access_key && !access_key->is_null()) {
    if (!access_key->is_string()) return std::nullopt;
    three.access_key = access_key->get<std::string>();
  }
  return three;
}

}  // namespace

Json NetworkSettings::to_json() const {
  Json value = Json::object();
  value["enabled"] = enabled;
  value["relay_url"] = relay_url;
  // Only the presence of a key is reported, so the key itself stays out of this JSON.
  value["has_access_key"] = has_access_key;
  return value;
}

std::string StoredNetwork::to_text() const {
  Json value = Json::object();
  value["enabled"] = enabled;
  value["relay_url"] = relay_url;
  value["access_key"] = quorvel::json::or_null(access_key);
  return quorvel::json::dump_compact(value);
}

std::optional<StoredNetwork> StoredNetwork::from_text(std::string_view text) {
  // parse_strict refuses repeated keys, ill-formed UTF-8 and anything after the value
  // but white space.
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  auto three = read_three(*parsed);
  if (!three) return std::nullopt;
  return StoredNetwork{three->enabled, std::move(three->relay_url), std::move(three->access_key)};
}

agentd::types::Result<tessel_network::PeerNetwork> StoredNetwork::network() const {
  // A disabled record yields an empty network without looking at its URL or key, so bad values
  // left in it do no harm until it is enabled.
  if (!enabled) return tessel_network::PeerNetwork{};
  auto validated =
      tessel_network::PeerNetwork::validate(tessel_network::PeerNetwork{{}, relay_url, access_key});
  if (!validated) return std::unexpected(invalid_network());
  return std::move(*validated);
}

std::optional<std::string> StoredNetwork::problem() const {
  if (!enabled) return std::nullopt;
  // The URL is tested first, so that a refusal by network() afterwards can be put down to the key.
  if (!tessel_network::canonical_relay_url(relay_url)) {
    return "relay_url must be an https URL with no path";
  }
  if (!network()) {
    return "access_key must be 1 to 256 bytes with no control character";
  }
  return std::nullopt;
}

agentd::types::Result<StoredNetwork> StoredNetwork::updated(const NetworkUpdate& update) const {
  auto canonical = tessel_network::canonical_relay_url(update.relay_url);
  if (!canonical) return std::unexpected(invalid_network());
  std::optional<std::string> key = access_key;
  // An absent key keeps the stored one, an empty key removes it and any other replaces it: with
  // "old" stored, nullopt leaves "old" and "" leaves nullopt.
  if (update.access_key) {
    key = update.access_key->empty() ? std::nullopt : update.access_key;
  }
  // The check runs even when the update disables the relay, and it works on copies, so canonical
  // and key are still whole for the move below.
  if (!tessel_network::PeerNetwork::validate(tessel_network::PeerNetwork{{}, canonical, key})) {
    return std::unexpected(invalid_network());
  }
  return StoredNetwork{update.enabled, std::move(*canonical), std::move(key)};
}

std::optional<NetworkUpdate> read_update(const Json& value) {
  auto three = read_three(value);
  if (!three) return std::nullopt;
  return NetworkUpdate{three->enabled, std::move(three->relay_url), std::move(three->access_key)};
}

}  // namespace agent_tessel_desktop_lib::network_settings
