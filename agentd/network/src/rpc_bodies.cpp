/*
 * Parses the JSON bodies of remote calls into typed structures. Each body may be an array of
 * strings in a fixed order or an object with exactly the named fields, and read_fields brings both
 * to the same ordered array. The specializations of body then move those values into their
 * structure. Whatever rule a body breaks, the caller gets the same parameter error.
 */
#include "agentd/network/rpc_bodies.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <set>

#include "agentd/network/frame_exchange.hpp"
#include "quorvel/json/json.hpp"

namespace agentd::network {
namespace {

// The string values of the named fields in their order, or nothing when any rule fails.
// parse_strict already refuses repeated keys, ill-formed UTF-8 and anything but
// whitespace after the value.
template <std::size_t N>
std::optional<std::array<std::string, N>> read_fields(
    std::string_view text, const std::array<std::string_view, N>& names) {
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed) return std::nullopt;
  std::array<std::string, N> values;
  // For the names process_id and generation, ["p7","3"] and {"generation":"3","process_id":"p7"}
  // both give "p7", "3".
  if (parsed->is_array()) {
    // The count must match exactly, so missing and surplus elements are both refused.
    if (parsed->size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      const auto& value = (*parsed)[i];
      if (!value.is_string()) return std::nullopt;
      values[i] = value.template get<std::string>();
    }
    return values;
  }
  // With N distinct keys and all N names found below, no unknown field can be left over.
  if (!parsed->is_object() || parsed->size() != N) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    auto found = parsed->find(names[i]);
    // Numbers, null and nested values are refused, not converted. An empty string passes, since
    // the content is not checked here.
    if (found == parsed->end() || !found->is_string()) return std::nullopt;
    values[i] = found->template get<std::string>();
  }
  return values;
}

}  // namespace

TesselError invalid_request_parameters() {
  return error("invalid_params", "Invalid request parameters.");
}

template <>
Result<StopBody> body<StopBody>(std::string_view body_json) {
  // This order is the contract for the array form and must match the names unpacked below. All
  // three are strings, so a swap would compile and put values in the wrong fields.
  auto fields = read_fields<3>(body_json, {"operation_id", "process_id", "generation"});
  if (!fields) return std::unexpected(invalid_request_parameters());
  auto& [operation_id, process_id, generation] = *fields;
  return StopBody{std::move(operation_id), std::move(process_id), std::move(generation)};
}

template <>
Result<StartBody> body<StartBody>(std::string_view body_json) {
  // Here too the list order decides what each array element means.
  auto fields = read_fields<3>(body_json, {"operation_id", "agent_id", "cwd"});
  if (!fields) return std::unexpected(invalid_request_parameters());
  auto& [operation_id, agent_id, cwd] = *fields;
  return StartBody{std::move(operation_id), std::move(agent_id), std::move(cwd)};
}

template <>
Result<ProcessBody> body<ProcessBody>(std::string_view body_json) {
  // The generation is expected as a string: 3 without quotes is refused.
  auto fields = read_fields<2>(body_json, {"process_id", "generation"});
  if (!fields) return std::unexpected(invalid_request_parameters());
  auto& [process_id, generation] = *fields;
  return ProcessBody{std::move(process_id), std::move(generation)};
}

template <>
Result<AgentProjectsBody> body<AgentProjectsBody>(std::string_view body_json) {
  // Even a single field needs its wrapper: ["a1"] is accepted, a bare "a1" is not.
  auto fields = read_fields<1>(body_json, {"agent_id"});
  if (!fields) return std::unexpected(invalid_request_parameters());
  return AgentProjectsBody{std::move((*fields)[0])};
}

template <>
Result<ThreadMessagesBody> body<ThreadMessagesBody>(std::string_view body_json) {
  auto fields = read_fields<2>(body_json, {"agent_id", "thread_id"});
  if (!fields) return std::unexpected(invalid_request_parameters());
  auto& [agent_id, thread_id] = *fields;
  return ThreadMessagesBody{std::move(agent_id), std::move(thread_id)};
}

}  // namespace agentd::network
