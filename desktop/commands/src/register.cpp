#include "agent_tessel_desktop_lib/commands/register.hpp"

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

// "settings": {"device_name": string}; other members ignored.
ArgResult<agentd::types::AppSettings> read_app_settings(const Args& args) {
  auto settings = args.object("settings");
  if (!settings) return std::unexpected(settings.error());
  auto name = Args(**settings).string("device_name");
  if (!name) return std::unexpected("settings." + name.error());
  return agentd::types::AppSettings{std::move(*name)};
}

// "settings": the object or the three-value array of a relay change.
ArgResult<network_settings::NetworkUpdate> read_network_update(const Args& args) {
  const auto& raw = args.raw();
  auto member = raw.find("settings");
  if (member == raw.end() || member->is_null())
    return std::unexpected(bridge::missing_argument("settings"));
  auto update = network_settings::read_update(*member);
  if (!update) {
    return std::unexpected(bridge::wrong_argument_type(
        "settings",
        "{\"enabled\": boolean, \"relay_url\": string, \"access_key\"?: string or null}"));
  }
  return std::move(*update);
}

struct Decision {
  std::string request_id;
  std::vector<std::string> permissions;
};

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
      "revoke_device", [](const Args& args) { return args.string("deviceId"); },
      [state](Caller, std::string device_id) -> Task<CommandResult> {
        auto operation = revoke_device(*state, std::move(device_id));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<Decision>(
      "approve_pairing",
      [](const Args& args) -> ArgResult<Decision> {
        auto request_id = args.string("requestId");
        if (!request_id) return std::unexpected(request_id.error());
        auto permissions = args.string_list("permissions");
        if (!permissions) return std::unexpected(permissions.error());
        return Decision{std::move(*request_id), std::move(*permissions)};
      },
      [state](Caller, Decision decision) -> Task<CommandResult> {
        auto operation = approve_pairing(*state, std::move(decision.request_id),
                                         std::move(decision.permissions));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<std::string>(
      "reject_pairing", [](const Args& args) { return args.string("requestId"); },
      [state](Caller, std::string request_id) -> Task<CommandResult> {
        auto operation = reject_pairing(*state, std::move(request_id));
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  all &= dispatcher.add_task<std::optional<std::string>>(
      "cancel_pairing", [](const Args& args) { return args.nullable_string("sessionId"); },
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
      "request_exit", [](const Args& args) { return args.boolean("confirmed"); },
      [state](Caller, bool confirmed) -> Task<CommandResult> {
        auto operation = runtime::request_shutdown(*state, confirmed);
        auto result = co_await std::move(operation);
        co_return answer(std::move(result));
      });
  return all;
}

}  // namespace agent_tessel_desktop_lib::commands
