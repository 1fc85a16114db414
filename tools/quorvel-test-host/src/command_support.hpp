/*
 * Turns a command's JSON arguments into C++ values and its outcome back into an Answer. A handler
 * builds an Args, reads what it needs and must then check missing before using the values, because
 * a failed read records its complaint there and carries on with an empty value or without the bad
 * item. Args only refers to the JSON, which has to outlive it.
 */
#pragma once
// Reading command arguments and writing answers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_adapters/agent_info.hpp"
#include "agentd/types/error_json.hpp"
#include "agentd/types/records.hpp"
#include "commands.hpp"

namespace quorvel::test_host {

using quorvel::json::Json;

inline Answer failure(const agentd::types::TesselError& error) {
  return Answer{false, agentd::types::to_json_value(error)};
}

inline Answer bad_arguments(std::string_view message) {
  return failure(agentd::types::TesselError::create("invalid_arguments", message));
}

template <class T>
inline Answer answer(const agentd::types::Result<T>& result) {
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
    // Keeps only the first complaint, so the answer names the first bad argument in reading order.
    if (missing.empty()) missing = std::string("missing string argument ") + key;
    return {};
  }
  std::optional<std::string> optional_text(const char* key) {
    // Absent and null both mean not given. A value of another type goes on to text, which records
    // a complaint.
    if (!json.is_object() || !json.contains(key) || json[key].is_null()) return std::nullopt;
    return text(key);
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> values;
    if (json.is_object() && json.contains(key) && json[key].is_array()) {
      for (const auto& item : json[key]) {
        if (item.is_string())
          values.push_back(item.get<std::string>());
        else if (missing.empty())
          missing = std::string("non-string item in ") + key;
      }
    } else if (missing.empty()) {
      missing = std::string("missing array argument ") + key;
    }
    return values;
  }
  bool flag(const char* key) {
    // Records no complaint: anything but the boolean true, even the string "true", reads as false.
    return json.is_object() && json.contains(key) && json[key].is_boolean() &&
           json[key].get<bool>();
  }
};

}  // namespace quorvel::test_host
