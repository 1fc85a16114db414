#pragma once
// The private relay settings: whether the peer endpoint relays through one private
// relay instead of its default relays, that relay's HTTPS URL and its access key, kept
// together as a short JSON text in one generic-password item of the secret store.
// Nothing is cached: every load reads the store. The access key never leaves through
// NetworkSettings and is never logged.

#include <optional>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/keychain/keychain.hpp"
#include "tessel_network/peer_network.hpp"

namespace agent_tessel_desktop_lib::network_settings {

// No public relay serves this endpoint: the built-in URL names a reserved host that can
// never resolve. Held exactly as written (no trailing slash); it passes the relay URL rules.
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.quorvel.invalid";

// Where the settings live; tests name items of their own.
struct SettingsItem {
  std::string_view service = "dev.agent-tessel.desktop.relay";
  std::string_view account = "private-relay-v1";
};

// A requested change, as the settings command receives it.
struct NetworkUpdate {
  bool enabled = false;
  std::string relay_url;  // before canonicalisation; required also when disabling
  // Absent keeps the stored key, empty removes it, any other text replaces it as is.
  std::optional<std::string> access_key;
};

// The answer of the settings commands: never the key itself.
struct NetworkSettings {
  bool enabled = false;
  std::string relay_url;
  bool has_access_key = false;

  // {"enabled": ..., "relay_url": ..., "has_access_key": ...}, in that order.
  quorvel::json::Json to_json() const;
  bool operator==(const NetworkSettings&) const = default;
};

struct StoredNetwork {
  bool enabled = false;
  // Canonical whenever this module wrote it; the built-in default is held as written.
  std::string relay_url{kDefaultRelayUrl};
  std::optional<std::string> access_key;

  // The record while the store holds no item.
  static StoredNetwork defaults() { return {}; }

  // The item's data: {"enabled":...,"relay_url":"...","access_key":"..."|null}, compact.
  std::string to_text() const;
  // Reads the item's data: one JSON object (or the array [enabled, relay_url, access_key])
  // followed by nothing but white space, valid UTF-8, no repeated key, unknown keys
  // ignored. nullopt when it is not such a record; the URL is not checked here.
  static std::optional<StoredNetwork> from_text(std::string_view text);

  // The settings the peer service is to use: nothing when disabled (the stored URL and
  // key are neither checked nor used), else the URL and key validated into canonical form.
  // Fails with invalid_network(). No store access.
  agentd::types::Result<tessel_network::PeerNetwork> network() const;

  // This record with `update` merged in: the URL canonicalised and the key rules checked
  // whatever `enabled` becomes. Fails with invalid_network(). Neither this record nor
  // the store changes.
  agentd::types::Result<StoredNetwork> updated(const NetworkUpdate& update) const;

  // Why an enabled record cannot serve the peer service, in English ("relay_url must be an
  // https URL with no path"); nullopt when it can, and always when disabled.
  std::optional<std::string> problem() const;

  NetworkSettings settings() const {
    return NetworkSettings{enabled, relay_url, access_key.has_value()};
  }

  bool operator==(const StoredNetwork&) const = default;
};

// Reads the settings argument: an object with "enabled" (boolean) and "relay_url"
// (string), both required, and "access_key" missing, null or a string, other keys
// ignored; or the array of exactly those three values in that order. nullopt otherwise.
std::optional<NetworkUpdate> read_update(const quorvel::json::Json& value);

// Blocking (the secret store may wait on its daemon or an unlock prompt): run these on the
// blocking pool.
// The stored record, or the defaults while no item exists (nothing is written then).
// Fails with credential_error() when the store refuses or the item is unreadable, and
// with invalid_network() when an enabled item holds an invalid URL or key.
agentd::types::Result<StoredNetwork> load(quorvel::keychain::Keychain& keychain,
                                          SettingsItem item = {});
// What the store holds, for the peer service to run with: an item that cannot be used
// (not a record, or an enabled one with an invalid URL or key) reads as the defaults, with
// `invalid` saying why in English.
struct UsableNetwork {
  StoredNetwork record;
  std::optional<std::string> invalid;
};
// As load(), except that an unusable item is no failure. Fails with credential_error() only
// when the store refuses.
agentd::types::Result<UsableNetwork> load_usable(quorvel::keychain::Keychain& keychain,
                                                 SettingsItem item = {});

// Writes the whole record: creates the item or replaces its data. credential_error().
agentd::types::Result<> save(quorvel::keychain::Keychain& keychain, const StoredNetwork& record,
                             SettingsItem item = {});

}  // namespace agent_tessel_desktop_lib::network_settings
