#pragma once
// The compact JSON texts of the RPC methods' results and of the pairing answers.

#include <string>
#include <vector>

#include "agent_adapters/agent_info.hpp"
#include "agentd/agent_projects/records.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"

namespace agentd::network {

// ("internal", "Could not encode response.")
agentd::types::TesselError could_not_encode_response();

// Each gives the value's compact JSON text, or could_not_encode_response().
agentd::types::Result<std::string> json(const agentd::types::DaemonStatus& value);
agentd::types::Result<std::string> json(const agentd::types::ProcessInfo& value);
agentd::types::Result<std::string> json(const agentd::types::PairRequest& value);
agentd::types::Result<std::string> json(const std::vector<agentd::types::ProcessInfo>& values);
agentd::types::Result<std::string> json(const std::vector<agent_adapters::AgentInfo>& values);
agentd::types::Result<std::string> json(const std::vector<agent_projects::AgentModel>& values);
agentd::types::Result<std::string> json(const std::vector<agent_projects::AgentProject>& values);
agentd::types::Result<std::string> json(const std::vector<agent_projects::AgentMessage>& values);

}  // namespace agentd::network
