#include "agent_tessel_desktop_lib/commands/register.hpp"

#include <functional>
#include <string_view>
#include <type_traits>

#include "agent_tessel_desktop_lib/bridge/panel_commands.hpp"
#include "agent_tessel_desktop_lib/commands/arg_readers.hpp"
#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/shutdown.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using bridge::Args;
using bridge::Caller;
using bridge::CommandResult;
using bridge::no_args;
using bridge::NoArgs;
using quorvel::json::Json;

// What a command's argument reader yields.
template <class Read>
using ArgOf = typename std::invoke_result_t<Read&, const Args&>::value_type;

// How a command's value reaches the page.
constexpr auto record = [](const auto& value) { return agentd::types::to_json_value(value); };
constexpr auto settings = [](const network_settings::NetworkSettings& value) {
  return value.to_json();
};
constexpr auto agents = [](const std::vector<agent_adapters::AgentInfo>& list) {
  Json array = Json::array();
  for (const auto& agent : list) array.push_back(agent_adapters::to_json_value(agent));
  return array;
};
constexpr auto null = [] { return Json(nullptr); };

// A command's operation answered as the bridge does: its value through `to_json` (null
// for an operation without one), or its error.
template <class T, class ToJson>
Task<CommandResult> answered(Task<Result<T>> operation, ToJson to_json) {
  auto result = co_await std::move(operation);
  if (!result) co_return std::unexpected(bridge::CommandError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    co_return to_json();
  } else {
    co_return to_json(*result);
  }
}
Task<CommandResult> answered(Task<> operation) {
  co_await std::move(operation);
  co_return Json(nullptr);
}

runtime::ExitConfirmation confirmation(bool confirmed) {
  return confirmed ? runtime::ExitConfirmation::confirmed : runtime::ExitConfirmation::unconfirmed;
}

// One line of the table: registers the command `name` with the dispatcher.
struct Entry {
  std::string_view name;
  std::function<bool(bridge::Dispatcher&, std::string_view name)> add;
};

// A command run as a task over the shell state, which the registration keeps alive.
template <class Read, class Run>
Entry task(std::string_view name, Read read, std::shared_ptr<AppState> state, Run run) {
  using T = ArgOf<Read>;
  return {name, [read, state, run](bridge::Dispatcher& dispatcher, std::string_view name) {
            return dispatcher.add_task<T>(std::string(name), read,
                                          [state, run](Caller caller, T value) {
                                            return run(*state, caller, std::move(value));
                                          });
          }};
}

// A command run on the user-interface thread by the application.
template <class Read, class Run>
Entry on_ui(std::string_view name, Read read, Run run) {
  using T = ArgOf<Read>;
  return {name, [read, run](bridge::Dispatcher& dispatcher, std::string_view name) {
            return dispatcher.add_sync<T>(
                std::string(name), read,
                [run](const Caller&, T value) -> CommandResult { return run(std::move(value)); });
          }};
}

}  // namespace

bool register_panel_commands(bridge::Dispatcher& dispatcher,
                             std::shared_ptr<runtime::AppState> state, UiCommands ui) {
  // One entry per command: its name, how its arguments are read, what it runs and how its
  // value is answered. "request_exit" runs no service check: the exit must run whatever
  // state the host is in.
  const Entry table[] = {
      task("get_snapshot", no_args, state,
           [](AppState& s, const Caller&, NoArgs) { return answered(get_snapshot(s), record); }),
      task("refresh_agents", no_args, state,
           [](AppState& s, const Caller&, NoArgs) { return answered(refresh_agents(s), agents); }),
      task("update_settings", read_app_settings, state,
           [](AppState& s, const Caller&, agentd::types::AppSettings v) {
             return answered(update_settings(s, std::move(v)), null);
           }),
      task("revoke_device", read_device_id, state,
           [](AppState& s, const Caller&, std::string id) {
             return answered(revoke_device(s, std::move(id)), null);
           }),
      task("open_logs", no_args, state,
           [](AppState& s, const Caller&, NoArgs) { return answered(open_logs(s), null); }),
      on_ui("hide_panel", no_args, [ui](NoArgs) { return ui.hide_panel(); }),
      on_ui("get_autostart", no_args, [ui](NoArgs) { return ui.get_autostart(); }),
      on_ui("set_autostart", read_enabled,
            [ui](bool enabled) { return ui.set_autostart(enabled); }),
      task("request_exit", read_confirmed, state,
           [](AppState& s, const Caller&, bool confirmed) {
             return answered(runtime::request_shutdown(s, confirmation(confirmed)), null);
           }),
      task("retry_daemon", no_args, state,
           [](AppState& s, const Caller&, NoArgs) { return answered(retry_daemon(s)); }),
      task("start_pairing", no_args, state,
           [](AppState& s, const Caller& caller, NoArgs) {
             return answered(start_pairing(s, caller.window), record);
           }),
      task("approve_pairing", read_decision, state,
           [](AppState& s, const Caller&, Decision d) {
             return answered(approve_pairing(s, std::move(d.request_id), std::move(d.permissions)),
                             null);
           }),
      task("reject_pairing", read_request_id, state,
           [](AppState& s, const Caller&, std::string id) {
             return answered(reject_pairing(s, std::move(id)), null);
           }),
      task("cancel_pairing", read_session_id, state,
           [](AppState& s, const Caller&, std::optional<std::string> id) {
             return answered(cancel_pairing(s, std::move(id)), null);
           }),
      task("get_network_settings", no_args, state,
           [](AppState& s, const Caller&, NoArgs) {
             return answered(get_network_settings(s),
                             [](const NetworkSettingsAnswer& value) { return value.to_json(); });
           }),
      task("update_network_settings", read_network_update, state,
           [](AppState& s, const Caller&, network_settings::NetworkUpdate update) {
             return answered(update_network_settings(s, std::move(update)), settings);
           }),
  };
  bool all = true;
  for (const auto& entry : table) all &= entry.add(dispatcher, entry.name);
  // The table and the bridge's list of panel commands must name the same sixteen.
  for (const auto& command : bridge::panel_commands) all &= dispatcher.has(command.name);
  return all && std::size(table) == bridge::panel_commands.size();
}

}  // namespace agent_tessel_desktop_lib::commands
