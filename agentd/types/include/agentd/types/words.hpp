#pragma once
// The fixed words that records carry and permission checks name, each written once.

#include <array>
#include <string_view>

namespace agentd::types {

namespace permission {
inline constexpr std::string_view view = "view";
inline constexpr std::string_view session = "session";
inline constexpr std::string_view task = "task";
inline constexpr std::string_view approval = "approval";
// Every word, as a pairing offers them.
inline constexpr std::array<std::string_view, 4> all = {view, session, task, approval};
// Agent I/O (opening a process stream, its input and its output) needs both; an approval
// grants both or neither.
inline constexpr std::array<std::string_view, 2> agent_io = {task, approval};
}  // namespace permission

// PairingState::state; a request's state is one of the last five.
namespace pairing_state {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view waiting = "waiting";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view approved = "approved";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view expired = "expired";
// Whether a window in `state` takes a device's submission or a decision on its request.
constexpr bool is_open(std::string_view state) {
  return state == waiting || state == pending;
}
// Whether a window in `state` has come to its end: nothing it held goes on.
constexpr bool has_ended(std::string_view state) {
  return state == approved || state == rejected || state == cancelled || state == expired;
}
}  // namespace pairing_state

// ProcessInfo::state. "lost" is the state of a record whose host ended while it ran.
namespace process_state {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view stopping = "stopping";
inline constexpr std::string_view exited = "exited";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view lost = "lost";
// Whether a process in `state` has ended under its host: it exited or failed.
constexpr bool is_finished(std::string_view state) {
  return state == exited || state == failed;
}
}  // namespace process_state

// The names of an agent process's output streams.
namespace output_stream {
inline constexpr std::string_view standard_output = "stdout";
inline constexpr std::string_view standard_error = "stderr";
}  // namespace output_stream

}  // namespace agentd::types
