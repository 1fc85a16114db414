// Any body text ends in the method's body record or in exactly the invalid-parameters
// error: no crash, no read past the input. A body that was read is read back the same from
// its object form (members in any order) and its array form, and whitespace after it
// changes nothing while any other trailing text refuses it.
//
// The first input byte chooses the method; the rest is the body text.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/network/rpc_bodies.hpp"
#include "quorvel/json/json.hpp"

namespace {

using agentd::network::body;
using quorvel::json::Json;

// The body's fields in declared order, as a plain list of values.
std::vector<std::string> values_of(const agentd::network::StopBody& b) {
  return {b.operation_id, b.process_id, b.generation};
}
std::vector<std::string> values_of(const agentd::network::StartBody& b) {
  return {b.operation_id, b.agent_id, b.cwd};
}
std::vector<std::string> values_of(const agentd::network::ProcessBody& b) {
  return {b.process_id, b.generation};
}
std::vector<std::string> values_of(const agentd::network::AgentProjectsBody& b) {
  return {b.agent_id};
}
std::vector<std::string> values_of(const agentd::network::ThreadMessagesBody& b) {
  return {b.agent_id, b.thread_id};
}

template <class Body>
std::vector<std::string> read_or_abort(std::string_view text) {
  auto read = body<Body>(text);
  if (!read) std::abort();
  return values_of(*read);
}

template <class Body>
void check(std::string_view text, const std::vector<std::string_view>& names, std::uint8_t twist) {
  auto read = body<Body>(text);
  if (!read) {
    if (read.error() != agentd::network::invalid_request_parameters()) std::abort();
    return;
  }
  const auto values = values_of(*read);
  if (values.size() != names.size()) std::abort();
  // What was read came from a value that starts with an object or an array.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '[')) std::abort();

  Json array = Json::array();
  for (const auto& value : values) array.push_back(value);
  // Members written in a rotated order, chosen by the input.
  Json object = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::size_t at = (i + twist) % names.size();
    object[std::string(names[at])] = values[at];
  }
  const std::string array_text = quorvel::json::dump_compact(array);
  const std::string object_text = quorvel::json::dump_compact(object);
  if (read_or_abort<Body>(array_text) != values) std::abort();
  if (read_or_abort<Body>(object_text) != values) std::abort();
  if (read_or_abort<Body>(std::string(text) + " \t\r\n") != values) std::abort();
  if (body<Body>(std::string(text) + (twist & 1 ? "x" : "{}"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace agentd::network;
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint8_t twist = choice >> 3;
  switch (choice % 5) {
    case 0:
      check<StopBody>(text, {"operation_id", "process_id", "generation"}, twist);
      break;
    case 1:
      check<StartBody>(text, {"operation_id", "agent_id", "cwd"}, twist);
      break;
    case 2:
      check<ProcessBody>(text, {"process_id", "generation"}, twist);
      break;
    case 3:
      check<AgentProjectsBody>(text, {"agent_id"}, twist);
      break;
    case 4:
      check<ThreadMessagesBody>(text, {"agent_id", "thread_id"}, twist);
      break;
  }
  return 0;
}
