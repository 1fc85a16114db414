#pragma once
// The error as JSON, apart from the error itself: most code that passes errors on never
// writes them out, and the JSON library is heavy to parse.

#include <nlohmann/json.hpp>

#include "agentd/types/error.hpp"

namespace agentd::types {

// {"code": ..., "message": ...}
nlohmann::ordered_json to_json_value(const TesselError& error);

}  // namespace agentd::types
