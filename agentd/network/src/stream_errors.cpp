/*
 * Builds the errors that end a protocol stream or answer a failed call, pairing a machine-readable
 * code with a fixed message.
 */
#include "agentd/network/stream_errors.hpp"

#include "agentd/network/frame_exchange.hpp"

namespace agentd::network {

TesselError hello_must_be_first() {
  return error("protocol_error", "Hello must be first.");
}
TesselError incompatible_hello() {
  return error("incompatible", "Unsupported protocol version or limits.");
}
TesselError stream_open_required() {
  return error("protocol_error", "StreamOpen required.");
}
TesselError process_identity_exceeds_limits() {
  return error("invalid_params", "Process identity exceeds limits.");
}
TesselError unsupported_stream_kind() {
  return error("unsupported", "Unsupported stream kind.");
}
TesselError rpc_request_required() {
  return error("protocol_error", "RPC request required.");
}
TesselError rpc_limit_exceeded() {
  // Serves two cases: an identifier or method name of unacceptable length, and a request beyond
  // the rate limit.
  return error("resource_limit", "Invalid RPC identifier or request limit exceeded.");
}
TesselError deadline_elapsed() {
  // The code says unknown, not failed, because a change may have taken effect before the deadline.
  return error("outcome_unknown", "Deadline elapsed; query state before retrying a mutation.");
}

}  // namespace agentd::network
