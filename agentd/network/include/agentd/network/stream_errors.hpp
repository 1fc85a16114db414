#pragma once
// The errors that end a peer stream during its opening or on an RPC stream, one
// constructor per fixed sentence.

#include "agentd/types/error.hpp"

namespace agentd::network {

// ("protocol_error", "Hello must be first.")
agentd::types::TesselError hello_must_be_first();
// ("incompatible", "Unsupported protocol version or limits.")
agentd::types::TesselError incompatible_hello();
// ("protocol_error", "StreamOpen required.")
agentd::types::TesselError stream_open_required();
// ("invalid_params", "Process identity exceeds limits.")
agentd::types::TesselError process_identity_exceeds_limits();
// ("unsupported", "Unsupported stream kind.")
agentd::types::TesselError unsupported_stream_kind();
// ("protocol_error", "RPC request required.")
agentd::types::TesselError rpc_request_required();
// ("resource_limit", "Invalid RPC identifier or request limit exceeded.")
agentd::types::TesselError rpc_limit_exceeded();
// ("outcome_unknown", "Deadline elapsed; query state before retrying a mutation.")
agentd::types::TesselError deadline_elapsed();

}  // namespace agentd::network
