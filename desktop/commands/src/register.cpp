#include "agent_tessel_desktop_lib/commands/register.hpp"

#include "agent_tessel_desktop_lib/commands/arg_readers.hpp"
#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/shutdown.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using bridge::ArgResult;
using bridge::Args;
using bridge::Caller;
using bridge::CommandResult;
using bridge::NoArgs;
using quorvel::json::Json;

// A command's outcome as the bridge answers it.
template <class T, class ToJson>
CommandResult answer(Result<T> result, ToJson to_json) {
  if (!result) return std::unexpected(bridge::CommandError(std::move(result.error())));
  return to_json(*result);
}
CommandResult answer(Result<> result) {
  if (!result) return std::unexpected(bridge::CommandError(std::move(result.error())));
  return Json(nullptr);
}

}  // namespace

bool register_panel_commands(bridge::Dispatcher& dispatcher,
                             std::shared_ptr<runtime::AppState> state) {
  bool all = true;
  auto without_args = [&](std::string name, auto run) {
    all &= dispatcher.add_task<NoArgs>(std::move(name), bridge::no_args,
                                       [state, run](Caller caller, NoArgs) -> Task<CommandResult> {
                                         auto running = run(*state, caller);
                                         co_return co_await std::move(running);
                                       });
  };
  without_args("get_snapshot", [](AppState& s, const Caller&) -> Task<CommandResult> {
    auto operation = get_snapshot(s);
    auto result = co_await std::move(operation);
    co_return answer(std::move(result),
                     [](const auto& v) { return agentd::types::to_json_value(v); });
  });
  without_args("refresh_agents", [](AppState& s, const Caller&) -> Task<CommandResult> {
    auto operation = refresh_agents(s);
    auto result = co_await std::move(operation);
    co_return answer(std::move(result), [](const auto& agents) {
      Json list = Json::array();
      for (const auto& agent : agents) list.push_back(agent_adapters::to_json_value(agent));
      return list;
    });
  });
  without_args("open_logs", [](AppState& s, const Caller&) -> Task<CommandResult> {
    auto operation = open_logs(s);
    auto result = co_await std::move(operation);
    co_return answer(std::move(result));
  });
  without_args("retry_daemon", [](AppState& s, const Caller&) -> Task<CommandResult> {
    auto retrying = retry_daemon(s);
    co_await std::move(retrying);
    co_return Json(nullptr);
  });
  without_args("start_pairing", [](AppState& s, const Caller& caller) -> Task<CommandResult> {
    auto operation = start_pairing(s, caller.window);
    auto result = co_await std::move(operation);
    co_return answer(std::move(result),
                     [](const auto& session) { return agentd::types::to_json_value(session); });
  });
  without_args("get_network_settings", [](AppState& s, const Caller&) -> Task<CommandResult> {
    auto operation = get_network_settings(s);
    auto result = co_await std::move(operation);
    co_return answer(std::move(result), [](const auto& settings) { return settings.to_json(); });
  });

  all &= dispatcher.add_task<agentd::types::AppSettings>(
      "update_settings", read_app_settings,
      [state](Caller, agentd::types::AppSettings settings) -> Task<CommandResult> {
        auto operation = update_settings(*state, std::move(settings));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<std::string>(
      "revoke_device", read_device_id,
      [state](Caller, std::string device_id) -> Task<CommandResult> {
        auto operation = revoke_device(*state, std::move(device_id));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<Decision>(
      "approve_pairing", read_decision, [state](Caller, Decision decision) -> Task<CommandResult> {
        auto operation = approve_pairing(*state, std::move(decision.request_id),
                                         std::move(decision.permissions));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<std::string>(
      "reject_pairing", read_request_id,
      [state](Caller, std::string request_id) -> Task<CommandResult> {
        auto operation = reject_pairing(*state, std::move(request_id));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<std::optional<std::string>>(
      "cancel_pairing", read_session_id,
      [state](Caller, std::optional<std::string> session_id) -> Task<CommandResult> {
        auto operation = cancel_pairing(*state, std::move(session_id));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<network_settings::NetworkUpdate>(
      "update_network_settings", read_network_update,
      [state](Caller, network_settings::NetworkUpdate update) -> Task<CommandResult> {
        auto operation = update_network_settings(*state, std::move(update));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result),
                         [](const auto& settings) { return settings.to_json(); });
      });
  // No service check: the shutdown must run whatever state the host is in.
  all &= dispatcher.add_task<bool>(
      "request_exit", read_confirmed, [state](Caller, bool confirmed) -> Task<CommandResult> {
        auto operation =
            runtime::request_shutdown(*state, confirmed ? runtime::ExitConfirmation::confirmed
                                                        : runtime::ExitConfirmation::unconfirmed);
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  return all;
}

}  // namespace agent_tessel_desktop_lib::commands
