#pragma once
// Ledger fingerprints: compact JSON objects of string members in alphabetical order,
// compared byte for byte, built from the request's values exactly as they arrived.

#include <string>
#include <string_view>

namespace agentd::store {

// {"agent":…,"cwd":…,"method":"start"}; `cwd` before any check or normalisation.
std::string start_fingerprint(std::string_view agent_id, std::string_view cwd);
// {"generation":…,"method":"stop","process":…}
std::string stop_fingerprint(std::string_view generation, std::string_view process_id);

}  // namespace agentd::store
