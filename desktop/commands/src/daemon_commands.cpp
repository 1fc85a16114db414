// The commands that pass straight through to the daemon after the service check.

#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/initialize.hpp"

namespace agent_tessel_desktop_lib::commands {

Task<Result<agentd::types::Snapshot>> get_snapshot(AppState& state) {
  auto daemon = runtime::service(state);
  // The service check's error goes out unchanged; `*daemon` may be used only past this point.
  if (!daemon) co_return std::unexpected(daemon.error());
  auto taking = (*daemon)->snapshot();
  co_return co_await std::move(taking);
}

Task<Result<std::vector<agent_adapters::AgentInfo>>> refresh_agents(AppState& state) {
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  // Asks for the `discovered` listing, not the `cached` one, since a refresh must look for agents
  // again.
  auto listing = (*daemon)->list_agents(agentd::AgentListing::discovered);
  co_return co_await std::move(listing);
}

Task<Result<>> update_settings(AppState& state, agentd::types::AppSettings settings) {
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  // Nothing is awaited here: the daemon answers this call directly, so the coroutine does not
  // suspend between the check and the change.
  co_return (*daemon)->update_settings(settings);
}

Task<Result<>> revoke_device(AppState& state, std::string device_id) {
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto revoking = (*daemon)->revoke_device(std::move(device_id));
  co_return co_await std::move(revoking);
}

// Runs without the service check, because a retry is needed just when the start has failed. It
// yields no result: the outcome is read from the state, for instance its startup error.
Task<> retry_daemon(AppState& state) {
  auto attempt = runtime::initialize(state);
  co_await std::move(attempt);
}

}  // namespace agent_tessel_desktop_lib::commands
