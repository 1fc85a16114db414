#pragma once
// The monitor's records as JSON, for the diagnostic command.

#include <nlohmann/json.hpp>

#include "ostrel/types.hpp"
#include "veyra/interfaces/state.hpp"

namespace quorvel::netmon_tool {

nlohmann::ordered_json state_json(const veyra::interfaces::State& state);
nlohmann::ordered_json interface_json(const ostrel::interface::interface::Interface& record);

}  // namespace quorvel::netmon_tool
