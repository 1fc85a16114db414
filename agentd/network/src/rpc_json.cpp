/*
 * Encodes the results of remote calls as JSON text. Each overload of json passes its encoder to
 * one shared wrapper, which turns a thrown exception into an ordinary error result, so handlers
 * can return the outcome directly.
 */
#include "agentd/network/rpc_json.hpp"

#include <exception>

#include "agentd/network/frame_exchange.hpp"

namespace agentd::network {
namespace {

// The JSON library reports its faults by exceptions; none may leave this layer.
template <class Encode>
Result<std::string> encoded(Encode encode) {
  try {
    // The encoder has to run inside this try block; text built before the call would throw past
    // it.
    return encode();
  } catch (const std::exception&) {
    // The exception's own message is dropped, and the peer sees only the general error.
    return std::unexpected(could_not_encode_response());
  }
}

}  // namespace

TesselError could_not_encode_response() {
  return error("internal", "Could not encode response.");
}

Result<std::string> json(const types::DaemonStatus& value) {
  // Capturing by reference is enough, because the encoder runs before this function returns.
  return encoded([&] { return types::to_json_text(value); });
}
Result<std::string> json(const types::ProcessInfo& value) {
  return encoded([&] { return types::to_json_text(value); });
}
Result<std::string> json(const types::PairRequest& value) {
  return encoded([&] { return types::to_json_text(value); });
}
Result<std::string> json(const std::vector<types::ProcessInfo>& values) {
  return encoded([&] { return types::to_json_text(values); });
}
Result<std::string> json(const std::vector<agent_adapters::AgentInfo>& values) {
  return encoded([&] { return agent_adapters::to_json_text(values); });
}
Result<std::string> json(const std::vector<agent_projects::AgentModel>& values) {
  return encoded([&] { return agent_projects::to_json_text(values); });
}
Result<std::string> json(const std::vector<agent_projects::AgentProject>& values) {
  return encoded([&] { return agent_projects::to_json_text(values); });
}
Result<std::string> json(const std::vector<agent_projects::AgentMessage>& values) {
  return encoded([&] { return agent_projects::to_json_text(values); });
}

}  // namespace agentd::network
