/*
 * Builds the fixed errors of the pairing and I/O flows, each a code with a message put together by
 * error() from frame_exchange.
 */
#include "agentd/network/flow_errors.hpp"

#include "agentd/network/frame_exchange.hpp"

namespace agentd::network {

TesselError pair_request_required() {
  return error("protocol_error", "Pair request required.");
}
TesselError pair_request_exceeds_limits() {
  return error("invalid_params", "Pair request exceeds limits.");
}
TesselError invitation_not_active() {
  return error("unauthorized", "Invitation is no longer active.");
}
TesselError pairing_session_ended() {
  return error("cancelled", "Pairing session ended.");
}
TesselError pairing_request_replaced() {
  return error("cancelled", "Pairing request replaced.");
}
TesselError pairing_request_ended() {
  return error("unauthorized", "Pairing was rejected, cancelled or expired.");
}
TesselError pairing_window_ended() {
  return error("unauthorized", "Pairing ended without authorization.");
}
TesselError pairing_timed_out() {
  return error("timeout", "Pairing timed out.");
}
TesselError service_stopped() {
  return error("unavailable", "Service stopped.");
}

// io_stream() gives this for a nonzero cursor, before it attaches to the process.
TesselError replay_cursor_unsupported() {
  return error("unsupported",
               "Only retained output is available; a replay cursor is not supported.");
}
// Used both when no further frame starts and when the stream's tasks are cancelled.
TesselError input_stream_closed() {
  return error("network_error", "Input stream closed.");
}
TesselError input_frame_timed_out() {
  return error("timeout", "Incomplete input frame timed out.");
}
TesselError malformed_input_frame() {
  return error("protocol_error", "Malformed or incomplete input frame.");
}
TesselError io_frame_required() {
  return error("protocol_error", "I/O frame required.");
}
// Covers three cases: a channel other than Stdin, empty data, and data above 16384 bytes.
TesselError invalid_stdin_frame() {
  return error("invalid_params", "Invalid stdin frame or size.");
}
// The size in the text is fixed, while the check compares with process::kMaxInputRecord, so a
// change to that limit needs this message changed too.
TesselError agent_record_too_large() {
  return error("resource_limit", "Agent record exceeds 2 MiB.");
}

}  // namespace agentd::network
