#include "commands.hpp"

#include <functional>
#include <map>

#include "agentd/types/records.hpp"

namespace quorvel::test_host {
namespace {

using quorvel::json::Json;
using agentd::types::TesselError;
using Handler = std::function<quorvel::rt::Task<Answer>(std::shared_ptr<agentd::Daemon>, const Json&)>;

Answer failure(const TesselError& error) { return Answer{false, agentd::types::to_json_value(error)}; }

Answer bad_arguments(std::string_view message) {
  return failure(TesselError::create("invalid_arguments", message));
}

template <class T>
Answer answer(const agentd::types::Result<T>& result) {
  if (!result) return failure(result.error());
  if constexpr (std::is_void_v<T>) {
    return Answer{true, nullptr};
  } else if constexpr (std::is_same_v<T, std::vector<agent_adapters::AgentInfo>>) {
    Json list = Json::array();
    for (const auto& agent : *result) list.push_back(agent_adapters::to_json_value(agent));
    return Answer{true, std::move(list)};
  } else {
    return Answer{true, agentd::types::to_json_value(*result)};
  }
}

// Reads a string argument; nullopt (and a recorded complaint) when missing or not a string.
struct Args {
  const Json& json;
  std::string missing;

  std::string text(const char* key) {
    if (json.is_object() && json.contains(key) && json[key].is_string()) {
      return json[key].get<std::string>();
    }
    if (missing.empty()) missing = std::string("missing string argument ") + key;
    return {};
  }
  std::optional<std::string> optional_text(const char* key) {
    if (!json.is_object() || !json.contains(key) || json[key].is_null()) return std::nullopt;
    return text(key);
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> values;
    if (json.is_object() && json.contains(key) && json[key].is_array()) {
      for (const auto& item : json[key]) {
        if (item.is_string()) values.push_back(item.get<std::string>());
        else if (missing.empty()) missing = std::string("non-string item in ") + key;
      }
    } else if (missing.empty()) {
      missing = std::string("missing array argument ") + key;
    }
    return values;
  }
  bool flag(const char* key) {
    return json.is_object() && json.contains(key) && json[key].is_boolean() && json[key].get<bool>();
  }
};

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"get_snapshot",
       [](auto daemon, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await daemon->snapshot());
       }},
      {"refresh_agents",
       [](auto daemon, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await daemon->list_agents(true));
       }},
      {"list_agents",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         co_return answer(co_await daemon->list_agents(args.flag("refresh")));
       }},
      {"update_settings",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         if (!json.is_object() || !json.contains("settings")) co_return bad_arguments("missing settings");
         auto settings =
             agentd::types::app_settings_from_json(quorvel::json::dump_compact(json["settings"]));
         if (!settings) co_return bad_arguments("settings need a string device_name");
         co_return answer(daemon->update_settings(*settings));
       }},
      {"revoke_device",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await daemon->revoke_device(device_id));
       }},
      {"start_pairing",
       [](auto daemon, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await daemon->start_pairing());
       }},
      {"pairing_state",
       [](auto daemon, const Json&) -> quorvel::rt::Task<Answer> {
         co_return Answer{true, agentd::types::to_json_value(co_await daemon->pairing_state())};
       }},
      {"submit_pair",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto token = args.text("token");
         auto device_id = args.text("deviceId");
         auto name = args.text("name");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await daemon->submit_pair(token, device_id, name));
       }},
      {"approve_pairing",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto request_id = args.text("requestId");
         auto permissions = args.texts("permissions");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         auto approved = co_await daemon->approve_pairing(request_id, permissions);
         if (!approved) co_return failure(approved.error());
         co_return Answer{true, nullptr};
       }},
      {"reject_pairing",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto request_id = args.text("requestId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await daemon->reject_pairing(request_id));
       }},
      {"cancel_pairing",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto session_id = args.text("sessionId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await daemon->cancel_pairing(session_id));
       }},
      {"start_process",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto operation_id = args.text("operationId");
         auto agent_id = args.text("agentId");
         auto cwd = args.text("cwd");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(co_await daemon->start_process(device_id, operation_id, agent_id, cwd));
       }},
      {"stop_process",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto operation_id = args.text("operationId");
         auto process_id = args.text("processId");
         auto generation = args.text("generation");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(
             co_await daemon->stop_process(device_id, operation_id, process_id, generation));
       }},
      {"set_network",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto state = args.text("state");
         auto endpoint_id = args.optional_text("endpointId");
         auto detail = args.optional_text("detail");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         daemon->set_network(state, endpoint_id, detail);
         co_return Answer{true, nullptr};
       }},
      {"set_device_connected",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(daemon->set_device_connected(device_id, args.flag("connected")));
       }},
      {"authorize",
       [](auto daemon, const Json& json) -> quorvel::rt::Task<Answer> {
         Args args{json, {}};
         auto device_id = args.text("deviceId");
         auto permissions = args.texts("permissions");
         if (!args.missing.empty()) co_return bad_arguments(args.missing);
         co_return answer(daemon->authorize(device_id, permissions));
       }},
      {"shutdown",
       [](auto daemon, const Json&) -> quorvel::rt::Task<Answer> {
         co_return answer(co_await daemon->shutdown());
       }},
  };
  return table;
}

}  // namespace

quorvel::rt::Task<Answer> run_command(std::shared_ptr<agentd::Daemon> daemon, std::string name,
                                      Json args) {
  const auto& table = handlers();
  auto it = table.find(name);
  if (it == table.end()) co_return bad_arguments("unknown command " + name);
  co_return co_await it->second(std::move(daemon), args);
}

}  // namespace quorvel::test_host
