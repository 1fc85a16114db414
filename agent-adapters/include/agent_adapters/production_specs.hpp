#pragma once
// The daemon's agent tool table.

#include <vector>

#include "agent_adapters/adapter_spec.hpp"

namespace agentd {

inline constexpr const char* kVerifiedCodexVersion = "codex-cli 0.165.0";

// discover_specs with the one verified version pinned on "codex". Blocking file-system
// calls, as discover_specs.
std::vector<agent_adapters::AdapterSpec> production_specs();
std::vector<agent_adapters::AdapterSpec> production_specs(
    const quorvel::sys::Environment& environment);

}  // namespace agentd
