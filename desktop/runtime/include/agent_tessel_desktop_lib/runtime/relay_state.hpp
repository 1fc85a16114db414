#pragma once
// What the private relay really does for this host, as the settings row shows it: stored
// or not, usable or not, used by the running endpoint or waiting for the next start, and
// whether the endpoint is registered there or why its last attempt failed.

#include <optional>
#include <string>

#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/task.hpp"
#include "tessel_network/peer_network.hpp"

namespace agent_tessel_desktop_lib::runtime {

class AppState;

struct RelayState {
  // "default", "invalid", "configured", "connecting", "registered" or "failed".
  std::string state;
  std::optional<std::string> reason;        // "invalid" and "failed" only, in English
  std::optional<std::string> keyring_item;  // "invalid" only: "<service> / <account>"

  // {"state": ..., "reason": ...|null, "keyring_item": ...|null}, in that order.
  quorvel::json::Json to_json() const;
  bool operator==(const RelayState&) const = default;
};

// How the running endpoint fares at the private relay `in_use` (validated; URL canonical):
// "registered", "failed" with the cause of its last attempt, or "connecting".
RelayState relay_link(const quorvel::peer::Endpoint& endpoint,
                      const tessel_network::PeerNetwork& in_use);

// The whole state from what the store holds (`stored`), the item's name, and the private
// relay the running endpoint was given (`in_use`, nullopt when none or no endpoint runs).
RelayState relay_state(const network_settings::UsableNetwork& stored,
                       const network_settings::SettingsItem& item,
                       const std::optional<tessel_network::PeerNetwork>& in_use,
                       const quorvel::peer::Endpoint* endpoint);

// Starts looking at the link to state.relay_in_use every second, in place of an earlier
// look: each change sends the page "tessel-changed", and each new cause of failure is
// logged once. The look ends when the state goes, the peer service stops, or the relay is
// no longer in use. The caller holds state.network.lock.
void watch_relay_link(AppState& state);

}  // namespace agent_tessel_desktop_lib::runtime
