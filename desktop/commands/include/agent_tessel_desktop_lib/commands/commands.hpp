#pragma once
// The panel's commands as functions over the shell state. Each runs as a task on the
// runtime (on a strand of its own: the daemon's operations race waits inside) and answers
// its value or a TesselError, which the page receives as {"code", "message"}. The commands
// that need the daemon run the service check first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_adapters/agent_info.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "agent_tessel_desktop_lib/runtime/app_state.hpp"
#include "agent_tessel_desktop_lib/runtime/relay_state.hpp"
#include "agentd/types/records.hpp"

namespace agent_tessel_desktop_lib::commands {

using agentd::types::Result;
using quorvel::rt::Task;
using runtime::AppState;

// --- the daemon's views and settings ---
Task<Result<agentd::types::Snapshot>> get_snapshot(AppState& state);
// Probes every agent tool again, also with a fresh cache.
Task<Result<std::vector<agent_adapters::AgentInfo>>> refresh_agents(AppState& state);
// Saved exactly as given (the daemon checks the name rule on the untrimmed text).
Task<Result<>> update_settings(AppState& state, agentd::types::AppSettings settings);
Task<Result<>> revoke_device(AppState& state, std::string device_id);
// Creates the log folder when missing and opens it with the folder opener, waiting for it.
Task<Result<>> open_logs(AppState& state);
// Runs the host initialization again; its outcome reaches the page as "tessel-changed".
Task<> retry_daemon(AppState& state);

// --- pairing ---
// Opens a pairing window and its HTTP listener and answers the invitation, or the session
// the shell already holds while its window is waiting or pending. `window_label` names the
// calling window: only "main" may open one. A failure after the window opened cancels that
// window and closes its listener before the error is answered.
Task<Result<agentd::types::PairSession>> start_pairing(AppState& state,
                                                       std::string_view window_label);
Task<Result<>> approve_pairing(AppState& state, std::string request_id,
                               std::vector<std::string> permissions);
Task<Result<>> reject_pairing(AppState& state, std::string request_id);
// nullopt: the session the shell holds (with none, answers at once without the service check).
Task<Result<>> cancel_pairing(AppState& state, std::optional<std::string> session_id);

// --- the private relay ---
// The settings with what the private relay really does now; an unusable item reads as the
// defaults with relay_state "invalid".
struct NetworkSettingsAnswer {
  network_settings::NetworkSettings settings;
  runtime::RelayState relay_state;

  // The settings' members, then "relay_state".
  quorvel::json::Json to_json() const;
  bool operator==(const NetworkSettingsAnswer&) const = default;
};
// No service check and no lock but the network slot's, held for one look at the endpoint:
// answers also while starting, after a failed start and while shutting down.
Task<Result<NetworkSettingsAnswer>> get_network_settings(AppState& state);
// Saves the change and applies it to the running peer service's relays.
Task<Result<network_settings::NetworkSettings>> update_network_settings(
    AppState& state, network_settings::NetworkUpdate update);

}  // namespace agent_tessel_desktop_lib::commands
