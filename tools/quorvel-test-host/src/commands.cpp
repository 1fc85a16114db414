/*
 * Maps command names to coroutine handlers that call the daemon, and runs them by name.
 * run_command looks the name up in one table merged from several groups, then awaits the handler
 * it finds. A handler that needs arguments reads them first and answers a bad one before it
 * reaches the daemon, so a rejected command changes nothing there. The daemon's result then
 * becomes the Answer, either through answer() or by hand where the value is not wanted or is not a
 * Result.
 */
#include "commands.hpp"
#include "command_support.hpp"

#include <functional>
#include <map>

#include "agentd/types/records.hpp"

namespace quorvel::test_host {
namespace {

using agentd::types::TesselError;
using quorvel::json::Json;

// The daemon's state, settings, devices and lifecycle.
std::map<std::string, Handler> state_commands() {
  // The handlers capture nothing and take the host and the JSON by reference, so both must stay
  // alive until the returned task has finished.
  return {
      {"get_snapshot",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await host.daemon->snapshot());
       }},
      {"refresh_agents",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await host.daemon->list_agents(agentd::AgentListing::discovered));
       }},
      {"list_agents",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         // Without a refresh flag, or with one that is not a boolean, the cached list is asked
         // for.
         co_return answer(co_await host.daemon->list_agents(args.flag("refresh")
                                                                ? agentd::AgentListing::discovered
                                                                : agentd::AgentListing::cached));
       }},
      {"update_settings",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         if (!json.is_object() || !json.contains("settings"))
           co_return bad_arguments("missing settings");
         // The parser takes text, so the settings object is written out as compact JSON and read
         // again.
         auto settings =
             agentd::types::app_settings_from_json(quorvel::json::dump_compact(json["settings"]));
         if (!settings) co_return bad_arguments("settings need a string device_name");
         co_return answer(host.daemon->update_settings(*settings));
       }},
      {"revoke_device",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await host.daemon->revoke_device(device_id));
       }},
      {"set_network",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto state = args.text("state");
         auto endpoint_id = args.optional_text("endpointId");
         auto detail = args.optional_text("detail");
         // Checked after all three reads: endpointId and detail may be absent or null, but a
         // number in either is a complaint too.
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         // No outcome is passed on, so valid arguments are answered with success and null.
         host.daemon->set_network(state, endpoint_id, detail);
         co_return Answer{true, nullptr};
       }},
      {"set_device_connected",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         // A missing connected flag reads as false and so means disconnected.
         co_return answer(host.daemon->set_device_connected(
             device_id, args.flag("connected") ? agentd::DeviceConnection::connected
                                               : agentd::DeviceConnection::disconnected));
       }},
      {"authorize",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto permissions = args.texts("permissions");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         // The views point into permissions, which must stay unchanged until authorize has
         // returned.
         const std::vector<std::string_view> words(permissions.begin(), permissions.end());
         co_return answer(host.daemon->authorize(device_id, words));
       }},
      {"shutdown",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await host.daemon->shutdown());
       }},
  };
}

// The pairing window and its decisions.
std::map<std::string, Handler> pairing_commands() {
  return {
      {"start_pairing",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await host.daemon->start_pairing());
       }},
      {"pairing_state",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         // g++ 12 mishandles the temporaries of a co_await inside a braced initializer.
         auto state = co_await host.daemon->pairing_state();
         // The state is a plain value and not a Result, so there is no error to check and the
         // Answer is built directly.
         co_return Answer{true, agentd::types::to_json_value(state)};
       }},
      {"submit_pair",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto token = args.text("token");
         auto device_id = args.text("deviceId");
         auto name = args.text("name");
         // The complaint names the first bad argument in the order read: with token and name both
         // absent, it is token.
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await host.daemon->submit_pair(token, device_id, name));
       }},
      {"approve_pairing",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto request_id = args.text("requestId");
         auto permissions = args.texts("permissions");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         auto approved = co_await host.daemon->approve_pairing(request_id, permissions);
         if (!approved) co_return failure(approved.error());
         // The value of a successful approval is dropped and null sent instead, which is why
         // answer() is not used here.
         co_return Answer{true, nullptr};
       }},
      {"reject_pairing",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto request_id = args.text("requestId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await host.daemon->reject_pairing(request_id));
       }},
      {"cancel_pairing",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto session_id = args.text("sessionId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await host.daemon->cancel_pairing(session_id));
       }},
  };
}

// Agent process starts and stops through the operation ledger.
std::map<std::string, Handler> process_commands() {
  return {
      {"start_process",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto operation_id = args.text("operationId");
         auto agent_id = args.text("agentId");
         auto cwd = args.text("cwd");
         // All four strings are required, but an empty one gets through, since only a missing or
         // non-string value is a complaint.
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(
             co_await host.daemon->start_process(device_id, operation_id, agent_id, cwd));
       }},
      {"stop_process",
       [](Host& host, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto operation_id = args.text("operationId");
         auto process_id = args.text("processId");
         // The generation is read as text, so a JSON number is rejected.
         auto generation = args.text("generation");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(
             co_await host.daemon->stop_process(device_id, operation_id, process_id, generation));
       }},
  };
}

}  // namespace

quorvel::rt::Task<Answer> run_command(Host& host, std::string name, Json args) {
  // Built on the first call and shared by later ones; a static local is initialized once even if
  // several threads arrive together.
  static const std::map<std::string, Handler> table = [] {
    auto commands = state_commands();
    // merge keeps the entry already in the table when a name occurs twice, so the earlier group
    // wins.
    commands.merge(pairing_commands());
    commands.merge(process_commands());
    commands.merge(network_commands());
    commands.merge(pair_http_commands());
    return commands;
  }();
  auto it = table.find(name);
  if (it == table.end()) co_return bad_arguments("unknown command " + name);
  // args lives in this coroutine's frame, and the handler gets only a reference to it. Awaiting
  // the handler here keeps the frame, and with it the JSON, until the handler is done.
  co_return co_await it->second(host, args);
}

}  // namespace quorvel::test_host
