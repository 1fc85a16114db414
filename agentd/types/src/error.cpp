/*
 * Builds the shared error values from their fixed codes and sentences, and writes an error as a
 * JSON object whose keys keep insertion order, code before message.
 */
#include "agentd/types/error_json.hpp"

namespace agentd::types {

TesselError invalid(std::string_view message) {
  return TesselError::create("invalid_params", message);
}

TesselError storage_error() {
  return TesselError::create(
      "storage_error",
      "Local metadata storage is unavailable. Check the application data directory.");
}

nlohmann::ordered_json to_json_value(const TesselError& error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = error.code;
  value["message"] = error.message;
  return value;
}

}  // namespace agentd::types
