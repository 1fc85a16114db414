/*
 * Holds the errors that the network code hands out to their exact code and sentence. One table
 * pairs the result of each constructor call with the literal error expected from it, and one loop
 * compares the two fields separately. A change of wording therefore has to be made in both places.
 */
#include "agentd/network/flow_errors.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "agentd/network/network_errors.hpp"
#include "agentd/network/rpc.hpp"
#include "agentd/network/rpc_bodies.hpp"
#include "agentd/network/rpc_json.hpp"
#include "agentd/network/stream_errors.hpp"

#include <gtest/gtest.h>

namespace agentd::network {
namespace {

using agentd::types::TesselError;

TEST(NetworkErrors, EachConstructorGivesItsCodeAndSentence) {
  // The left side of a row is built by calling the constructor, the right side is written out as
  // code, then message. A new constructor is not picked up by itself: it needs a row here. Numbers
  // inside a sentence, such as the 2 MiB of agent_record_too_large(), are compared as plain text
  // and not against any constant. Where a sentence is split over two literals, the space at the
  // end of the first one is part of the text.
  const std::pair<TesselError, TesselError> table[] = {
      {stream_timed_out(), {"timeout", "Stream timed out."}},
      {malformed_frame(), {"protocol_error", "Malformed or incomplete frame."}},
      {peer_not_receiving(), {"timeout", "Peer is not receiving data."}},
      {could_not_send_frame(), {"network_error", "Could not send frame."}},
      {hello_must_be_first(), {"protocol_error", "Hello must be first."}},
      {incompatible_hello(), {"incompatible", "Unsupported protocol version or limits."}},
      {stream_open_required(), {"protocol_error", "StreamOpen required."}},
      {process_identity_exceeds_limits(), {"invalid_params", "Process identity exceeds limits."}},
      {unsupported_stream_kind(), {"unsupported", "Unsupported stream kind."}},
      {rpc_request_required(), {"protocol_error", "RPC request required."}},
      {rpc_limit_exceeded(),
       {"resource_limit", "Invalid RPC identifier or request limit exceeded."}},
      {deadline_elapsed(),
       {"outcome_unknown", "Deadline elapsed; query state before retrying a mutation."}},
      {pair_request_required(), {"protocol_error", "Pair request required."}},
      {pair_request_exceeds_limits(), {"invalid_params", "Pair request exceeds limits."}},
      {invitation_not_active(), {"unauthorized", "Invitation is no longer active."}},
      {pairing_session_ended(), {"cancelled", "Pairing session ended."}},
      {pairing_request_replaced(), {"cancelled", "Pairing request replaced."}},
      {pairing_request_ended(), {"unauthorized", "Pairing was rejected, cancelled or expired."}},
      {pairing_window_ended(), {"unauthorized", "Pairing ended without authorization."}},
      {pairing_timed_out(), {"timeout", "Pairing timed out."}},
      {service_stopped(), {"unavailable", "Service stopped."}},
      {replay_cursor_unsupported(),
       {"unsupported", "Only retained output is available; a replay cursor is not supported."}},
      {input_stream_closed(), {"network_error", "Input stream closed."}},
      {input_frame_timed_out(), {"timeout", "Incomplete input frame timed out."}},
      {malformed_input_frame(), {"protocol_error", "Malformed or incomplete input frame."}},
      {io_frame_required(), {"protocol_error", "I/O frame required."}},
      {invalid_stdin_frame(), {"invalid_params", "Invalid stdin frame or size."}},
      {agent_record_too_large(), {"resource_limit", "Agent record exceeds 2 MiB."}},
      {saved_address_invalid(),
       {"network_error", "The saved encrypted endpoint address is invalid."}},
      {bind_failed(),
       {"network_error",
        "Could not bind the encrypted endpoint. Check whether another process is using its saved "
        "UDP port."}},
      {unknown_method(), {"unsupported", "Unknown method."}},
      {invalid_request_parameters(), {"invalid_params", "Invalid request parameters."}},
      {could_not_encode_response(), {"internal", "Could not encode response."}},
  };
  for (const auto& [built, expected] : table) {
    // Several rows share a code, "timeout" alone stands in four, so the expected sentence is
    // printed to tell which row failed. EXPECT rather than ASSERT lets the loop go on and report
    // every wrong row in one run.
    EXPECT_EQ(built.code, expected.code) << expected.message;
    // A mismatch prints both sentences, which already identifies the row.
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::network
