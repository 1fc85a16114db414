#pragma once
// The errors that end a pairing stream or a process I/O stream, one constructor per
// fixed sentence.

#include "agentd/types/error.hpp"

namespace agentd::network {

// --- pairing stream ---
// ("protocol_error", "Pair request required.")
agentd::types::TesselError pair_request_required();
// ("invalid_params", "Pair request exceeds limits.")
agentd::types::TesselError pair_request_exceeds_limits();
// ("unauthorized", "Invitation is no longer active.")
agentd::types::TesselError invitation_not_active();
// ("cancelled", "Pairing session ended.")
agentd::types::TesselError pairing_session_ended();
// ("cancelled", "Pairing request replaced.")
agentd::types::TesselError pairing_request_replaced();
// ("unauthorized", "Pairing was rejected, cancelled or expired.")
agentd::types::TesselError pairing_request_ended();
// ("unauthorized", "Pairing ended without authorization.")
agentd::types::TesselError pairing_window_ended();
// ("timeout", "Pairing timed out.")
agentd::types::TesselError pairing_timed_out();
// ("unavailable", "Service stopped.")
agentd::types::TesselError service_stopped();

// --- process I/O stream ---
// ("unsupported", "Only retained output is available; a replay cursor is not supported.")
agentd::types::TesselError replay_cursor_unsupported();
// ("network_error", "Input stream closed.")
agentd::types::TesselError input_stream_closed();
// ("timeout", "Incomplete input frame timed out.")
agentd::types::TesselError input_frame_timed_out();
// ("protocol_error", "Malformed or incomplete input frame.")
agentd::types::TesselError malformed_input_frame();
// ("protocol_error", "I/O frame required.")
agentd::types::TesselError io_frame_required();
// ("invalid_params", "Invalid stdin frame or size.")
agentd::types::TesselError invalid_stdin_frame();
// ("resource_limit", "Agent record exceeds 2 MiB.")
agentd::types::TesselError agent_record_too_large();

}  // namespace agentd::network
