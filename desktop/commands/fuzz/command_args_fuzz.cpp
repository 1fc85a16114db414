// Any text a page posts: the bridge reads it into one invocation or refuses it, every
// command's argument reader answers a value or the detail of an argument error, a value
// read again from its own JSON form is the same value, and the dispatcher answers exactly
// once, with the very reply the readers predict, whichever mode the command runs in.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"
#include "agent_tessel_desktop_lib/bridge/panel_commands.hpp"
#include "agent_tessel_desktop_lib/commands/arg_readers.hpp"

namespace {

namespace bridge = agent_tessel_desktop_lib::bridge;
namespace commands = agent_tessel_desktop_lib::commands;
using agent_tessel_desktop_lib::network_settings::NetworkUpdate;
using bridge::ArgResult;
using bridge::Args;
using quorvel::json::Json;

void check(bool condition) {
  if (!condition) std::abort();
}

// The JSON form of each value read, as the stand-in handlers answer it.
Json to_json(const bridge::NoArgs&) {
  return nullptr;
}
Json to_json(bool value) {
  return value;
}
Json to_json(const std::string& value) {
  return value;
}
Json to_json(const std::optional<std::string>& value) {
  return quorvel::json::or_null(value);
}
Json to_json(const agentd::types::AppSettings& value) {
  return agentd::types::to_json_value(value);
}
Json to_json(const commands::Decision& value) {
  Json out = Json::object();
  out["requestId"] = value.request_id;
  out["permissions"] = value.permissions;
  return out;
}
Json to_json(const NetworkUpdate& value) {
  Json out = Json::object();
  out["enabled"] = value.enabled;
  out["relay_url"] = value.relay_url;
  out["access_key"] = quorvel::json::or_null(value.access_key);
  return out;
}

// The arguments a page would send for `value`: reading them again must give it back.
Json as_args(const bridge::NoArgs&) {
  return Json::object();
}
Json named(std::string_view name, Json value) {
  Json out = Json::object();
  out[std::string(name)] = std::move(value);
  return out;
}

bool same(const NetworkUpdate& a, const NetworkUpdate& b) {
  return a.enabled == b.enabled && a.relay_url == b.relay_url && a.access_key == b.access_key;
}
bool same(const bridge::NoArgs&, const bridge::NoArgs&) {
  return true;
}
template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}

// A failure's detail names the argument and says what was wrong with it.
void check_detail(const std::string& detail) {
  check(detail.starts_with("missing required key ") ||
        detail.find(" must be ") != std::string::npos);
}

struct Command {
  bridge::RunsOn runs_on;
  // The reply the dispatcher must give for these arguments.
  std::function<std::string(std::string_view name, const Args&)> expected;
  std::function<void(bridge::Dispatcher&, std::string name)> add;
};

template <class T>
Command command(bridge::RunsOn runs_on, std::function<ArgResult<T>(const Args&)> read,
                std::function<Json(const T&)> args_of) {
  Command out;
  out.runs_on = runs_on;
  out.expected = [read, args_of](std::string_view name, const Args& args) {
    auto value = read(args);
    auto again = read(args);
    check(value.has_value() == again.has_value());
    if (!value) {
      check(value.error() == again.error());
      check_detail(value.error());
      return bridge::framework_reply(bridge::invalid_arguments(name, value.error()));
    }
    check(same(*value, *again));
    const Json own = args_of(*value);
    auto round = read(Args(own));
    check(round.has_value() && same(*round, *value));
    return bridge::value_reply(to_json(*value));
  };
  out.add = [runs_on, read](bridge::Dispatcher& dispatcher, std::string name) {
    bool added = false;
    if (runs_on == bridge::RunsOn::ui_thread) {
      added = dispatcher.add_sync<T>(
          std::move(name), read,
          [](const bridge::Caller&, T value) -> bridge::CommandResult { return to_json(value); });
    } else {
      added = dispatcher.add_task<T>(
          std::move(name), read,
          [](bridge::Caller, T value) -> quorvel::rt::Task<bridge::CommandResult> {
            co_return to_json(value);
          });
    }
    check(added);
  };
  return out;
}

std::map<std::string, Command, std::less<>> command_table() {
  using bridge::RunsOn;
  const std::function<ArgResult<bridge::NoArgs>(const Args&)> none = bridge::no_args;
  const std::function<Json(const bridge::NoArgs&)> no_members = as_args;
  std::map<std::string, Command, std::less<>> table;
  for (const auto& panel : bridge::panel_commands) {
    table.emplace(std::string(panel.name),
                  command<bridge::NoArgs>(panel.runs_on, none, no_members));
  }
  table["update_settings"] = command<agentd::types::AppSettings>(
      RunsOn::runtime_task, commands::read_app_settings,
      [](const agentd::types::AppSettings& v) { return named("settings", to_json(v)); });
  table["update_network_settings"] = command<NetworkUpdate>(
      RunsOn::runtime_task, commands::read_network_update, [](const NetworkUpdate& v) {
        return named("settings",
                     Json::array({v.enabled, v.relay_url, quorvel::json::or_null(v.access_key)}));
      });
  table["approve_pairing"] =
      command<commands::Decision>(RunsOn::runtime_task, commands::read_decision,
                                  [](const commands::Decision& v) { return to_json(v); });
  table["revoke_device"] =
      command<std::string>(RunsOn::runtime_task, commands::read_device_id,
                           [](const std::string& v) { return named("deviceId", v); });
  table["reject_pairing"] =
      command<std::string>(RunsOn::runtime_task, commands::read_request_id,
                           [](const std::string& v) { return named("requestId", v); });
  table["cancel_pairing"] = command<std::optional<std::string>>(
      RunsOn::runtime_task, commands::read_session_id,
      [](const std::optional<std::string>& v) { return named("sessionId", to_json(v)); });
  table["request_exit"] = command<bool>(RunsOn::runtime_task, commands::read_confirmed,
                                        [](const bool& v) { return named("confirmed", v); });
  table["set_autostart"] = command<bool>(RunsOn::ui_thread, commands::read_enabled,
                                         [](const bool& v) { return named("enabled", v); });
  return table;
}

// Built once: the runtime, the stand-in user-interface queue and the dispatcher with every
// command registered. Inputs share nothing else: each dispatch runs to its reply before
// the next input starts.
struct Harness {
  Harness() : table(command_table()) {
    for (const auto& [name, entry] : table) entry.add(dispatcher, name);
    // Asio's strands share a pool of mutexes, each made when a strand first lands on its
    // slot and kept for the life of the runtime: made here, no input ends with one more
    // allocation than frees, which has libFuzzer run it again under a full leak check
    // (those checks took half of a run's time).
    for (int i = 0; i < 4096; ++i) (void)asio::make_strand(runtime);
  }

  asio::io_context runtime;
  std::vector<std::move_only_function<void()>> ui_queue;
  std::map<std::string, Command, std::less<>> table;
  bridge::Dispatcher dispatcher{
      runtime.get_executor(),
      [this](std::move_only_function<void()> work) { ui_queue.push_back(std::move(work)); }};
};

std::string expected_reply(const Harness& harness, std::string_view text) {
  auto invocation = bridge::parse_invocation(text);
  if (!invocation) return bridge::framework_reply(invocation.error());
  check(invocation->args.is_object());
  const auto found = harness.table.find(invocation->command);
  if (found == harness.table.end()) {
    return bridge::framework_reply(bridge::unknown_command(invocation->command));
  }
  return found->second.expected(invocation->command, Args(invocation->args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string expected = expected_reply(harness, text);

  std::vector<std::string> replies;
  harness.dispatcher.dispatch(text, bridge::Caller{"main"}, [&replies](std::string reply) {
    replies.push_back(std::move(reply));
  });
  harness.runtime.restart();
  harness.runtime.run();
  for (auto& work : harness.ui_queue) work();
  harness.ui_queue.clear();

  check(replies.size() == 1);
  check(replies.front() == expected);
  check(harness.dispatcher.running() == 0);
  // Every reply is one of the three shapes the page's client reads.
  auto reply = quorvel::json::parse_strict(replies.front());
  check(reply && reply->is_object() && reply->contains("ok") && (*reply)["ok"].is_boolean());
  if ((*reply)["ok"].get<bool>()) {
    check(reply->size() == 2 && reply->contains("value"));
  } else {
    check(reply->size() == 2 && reply->contains("error") && (*reply)["error"].is_string());
  }
  return 0;
}
