/*
 * Turns agent records into compact JSON text and reads them back. Both writers build on
 * to_json_value; reading parses the text strictly, then pulls the fields through one reader whose
 * verdict is asked once at the end.
 */
#include "agent_adapters/agent_info.hpp"

#include "quorvel/json/json.hpp"

namespace agent_adapters {

using quorvel::json::Json;

Json to_json_value(const AgentInfo& info) {
  // Json keeps insertion order, so the order of these assignments is the order of the keys in the
  // text.
  Json value = Json::object();
  value["id"] = info.id;
  value["name"] = info.name;
  value["version"] = quorvel::json::or_null(info.version);
  value["status"] = info.status;
  value["validation"] = info.validation;
  value["capabilities"] = info.capabilities;
  value["diagnostic"] = quorvel::json::or_null(info.diagnostic);
  return value;
}

std::string to_json_text(const AgentInfo& info) {
  return quorvel::json::dump_compact(to_json_value(info));
}

std::string to_json_text(const std::vector<AgentInfo>& infos) {
  Json list = Json::array();
  for (const auto& info : infos) list.push_back(to_json_value(info));
  return quorvel::json::dump_compact(list);
}

std::optional<AgentInfo> agent_info_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  quorvel::json::ObjectReader reader(value);
  AgentInfo info;
  auto id = reader.required_string("id");
  auto name = reader.required_string("name");
  auto status = reader.required_string("status");
  auto validation = reader.required_string("validation");
  auto capabilities = reader.required_string_list("capabilities");
  info.version = reader.optional_string("version");
  info.diagnostic = reader.optional_string("diagnostic");
  // The required values may be dereferenced only after this check. It also catches an optional key
  // of the wrong type, such as "version":2.
  if (!reader.ok()) return std::nullopt;
  info.id = std::move(*id);
  info.name = std::move(*name);
  info.status = std::move(*status);
  info.validation = std::move(*validation);
  info.capabilities = std::move(*capabilities);
  return info;
}

std::optional<AgentInfo> agent_info_from_json_text(std::string_view text) {
  // Duplicate keys have to be refused while parsing, because the finished object no longer shows
  // them.
  auto value = quorvel::json::parse_strict(text);
  if (!value) return std::nullopt;
  return agent_info_from_json(*value);
}

}  // namespace agent_adapters
