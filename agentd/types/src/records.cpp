/*
 * Turns the daemon's records into JSON values and reads two of them, the settings and a process,
 * back from text. Key order comes from the order of the assignments, so moving a line changes the
 * output. Larger records call the converters of the records they hold, and a change to one
 * converter therefore shows in each record that nests it. Both readers parse strictly, take their
 * fields through one ObjectReader and test it once, before any required field is dereferenced.
 */
#include "agentd/types/records.hpp"

#include "agentd/types/words.hpp"

namespace agentd::types {
using quorvel::json::or_null;

// The match is exact, so "exited", "failed", "lost" and any unknown word all count as not live.
bool is_live_state(std::string_view state) {
  return state == process_state::starting || state == process_state::running ||
         state == process_state::stopping;
}

Json to_json_value(const NetworkInfo& value) {
  Json json = Json::object();
  json["state"] = value.state;
  json["endpoint_id"] = or_null(value.endpoint_id);
  json["detail"] = or_null(value.detail);
  return json;
}

Json to_json_value(const AppSettings& value) {
  Json json = Json::object();
  json["device_name"] = value.device_name;
  return json;
}

Json to_json_value(const DaemonStatus& value) {
  Json json = Json::object();
  json["running"] = value.running;
  json["uptime_secs"] = value.uptime_secs;
  json["network"] = to_json_value(value.network);
  json["active_processes"] = value.active_processes;
  json["connected_devices"] = value.connected_devices;
  return json;
}

Json to_json_value(const PairedDevice& value) {
  Json json = Json::object();
  json["device_id"] = value.device_id;
  json["name"] = value.name;
  json["paired_at"] = value.paired_at;
  json["last_seen"] = or_null(value.last_seen);
  json["connection"] = value.connection;
  // Unlike last_seen, which is written as null when absent, this key is dropped altogether. When
  // present it lands between connection and permissions, because keys follow assignment order.
  if (value.path_kind) json["path_kind"] = *value.path_kind;
  json["permissions"] = value.permissions;
  return json;
}

Json to_json_value(const PairRequest& value) {
  Json json = Json::object();
  json["request_id"] = value.request_id;
  json["session_id"] = value.session_id;
  json["device_id"] = value.device_id;
  json["name"] = value.name;
  json["permissions"] = value.permissions;
  json["expires_at"] = value.expires_at;
  json["state"] = value.state;
  return json;
}

Json to_json_value(const PairingState& value) {
  Json json = Json::object();
  json["session_id"] = or_null(value.session_id);
  json["expires_at"] = or_null(value.expires_at);
  // An absent request keeps its key with a null value. Json(nullptr) gives both branches of the
  // conditional the same type.
  json["request"] = value.request ? to_json_value(*value.request) : Json(nullptr);
  json["state"] = value.state;
  return json;
}

Json to_json_value(const PairSession& value) {
  Json json = Json::object();
  json["session_id"] = value.session_id;
  json["endpoint_id"] = value.endpoint_id;
  json["token"] = value.token;
  json["expires_at"] = value.expires_at;
  json["qr_payload"] = value.qr_payload;
  return json;
}

Json to_json_value(const ProcessInfo& value) {
  Json json = Json::object();
  json["process_id"] = value.process_id;
  json["generation"] = value.generation;
  json["agent_id"] = value.agent_id;
  json["owner_device_id"] = value.owner_device_id;
  json["pid"] = or_null(value.pid);
  json["state"] = value.state;
  json["started_at"] = value.started_at;
  json["exit_code"] = or_null(value.exit_code);
  return json;
}

Json to_json_value(const std::vector<ProcessInfo>& values) {
  // Starting from an explicit array makes an empty list come out as [].
  Json json = Json::array();
  for (const auto& value : values) json.push_back(to_json_value(value));
  return json;
}

Json to_json_value(const Snapshot& value) {
  Json json = Json::object();
  json["service_instance"] = value.service_instance;
  json["revision"] = value.revision;
  json["status"] = to_json_value(value.status);
  Json agents = Json::array();
  for (const auto& agent : value.agents) agents.push_back(agent_adapters::to_json_value(agent));
  // The finished array is moved in because the local is not used again, which spares a copy of its
  // elements.
  json["agents"] = std::move(agents);
  Json devices = Json::array();
  for (const auto& device : value.devices) devices.push_back(to_json_value(device));
  json["devices"] = std::move(devices);
  json["processes"] = to_json_value(value.processes);
  json["pairing"] = to_json_value(value.pairing);
  json["settings"] = to_json_value(value.settings);
  return json;
}

std::optional<AppSettings> app_settings_from_json(std::string_view text) {
  auto value = quorvel::json::parse_strict(text);
  // The parse result is tested before is_object(), so a failed parse is never dereferenced. Valid
  // JSON of another kind, such as [], is refused here too.
  if (!value || !value->is_object()) return std::nullopt;
  quorvel::json::ObjectReader reader(*value);
  auto name = reader.required_string("device_name");
  // The name may be dereferenced only after this test, since a missing, duplicate or wrongly typed
  // field leaves no usable value.
  if (!reader.ok()) return std::nullopt;
  return AppSettings{std::move(*name)};
}

std::optional<ProcessInfo> process_info_from_json(std::string_view text) {
  auto value = quorvel::json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  quorvel::json::ObjectReader reader(*value);
  auto process_id = reader.required_string("process_id");
  auto generation = reader.required_string("generation");
  auto agent_id = reader.required_string("agent_id");
  auto owner = reader.required_string("owner_device_id");
  auto state = reader.required_string("state");
  auto started_at = reader.required_string("started_at");
  // A missing or null pid or exit_code reads as none and the record stays readable. A value that
  // is present but wrong, such as pid -1 or exit_code "0", fails the whole record through ok().
  auto pid = reader.optional_u32("pid");
  auto exit_code = reader.optional_i32("exit_code");
  if (!reader.ok()) return std::nullopt;
  // The values are matched to ProcessInfo by position, so they follow its declaration and not the
  // order of the reads above: pid stands before state. Swapping two of the strings would still
  // compile.
  return ProcessInfo{std::move(*process_id),
                     std::move(*generation),
                     std::move(*agent_id),
                     std::move(*owner),
                     pid,
                     std::move(*state),
                     std::move(*started_at),
                     exit_code};
}

}  // namespace agentd::types
