/*
 * Pins the verified version on the discovered "codex" entry; the other entries keep none, so a
 * probe can report them as "version_mismatch" at best.
 */
#include "agent_adapters/production_specs.hpp"

namespace agentd {

std::vector<agent_adapters::AdapterSpec> production_specs() {
  return production_specs(quorvel::sys::Environment::current());
}

std::vector<agent_adapters::AdapterSpec> production_specs(
    const quorvel::sys::Environment& environment) {
  auto specs = agent_adapters::discover_specs(environment);
  for (auto& spec : specs) {
    if (spec.id == "codex") spec.verified_version = kVerifiedCodexVersion;
  }
  return specs;
}

}  // namespace agentd
