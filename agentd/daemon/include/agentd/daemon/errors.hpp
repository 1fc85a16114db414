#pragma once
// The daemon's own fixed sentences, one constructor each.

#include "agentd/types/error.hpp"

namespace agentd::errors {

// ("conflict", "Another Quorvel host is using this data directory.")
types::TesselError folder_in_use();
// ("unavailable", "The host is shutting down.")
types::TesselError shutting_down();
// ("network_error", "The network endpoint is unavailable. Retry network startup first.")
types::TesselError endpoint_unavailable();
// ("conflict", "A pairing window is already active.")
types::TesselError pairing_window_active();
// ("unauthorized", "Pairing invitation is invalid, consumed or expired.")
types::TesselError invitation_invalid();
// ("conflict", "The pairing request is no longer pending.")
types::TesselError request_not_pending();
// ("invalid_params", "Select only permissions offered by this pairing request.")
types::TesselError permissions_not_offered();
// ("invalid_params", "Opaque Agent I/O requires task and approval permissions together.")
types::TesselError task_without_approval();
// ("conflict", "Pairing session is no longer current.")
types::TesselError session_not_current();
// ("process_gone", "Process generation is no longer known.")
types::TesselError generation_unknown();
// ("cancelled", "The operation was cancelled."): a wait of the daemon abandoned because
// its caller's operation was cancelled (a deadline or a closed stream); the caller is
// gone and never shows it.
types::TesselError operation_cancelled();
// ("invalid_params", "Working directory must be an existing absolute directory.")
types::TesselError bad_working_directory();
// ("agent_not_found", "Unknown Agent identifier.")
types::TesselError unknown_agent();
// ("agent_unavailable", "This Agent version does not have verified transport support.")
types::TesselError agent_unverified();
// ("outcome_unknown", "Process started but its operation result could not be persisted.
// Query status before retrying.")
types::TesselError start_not_recorded();
// ("outcome_unknown", "Process stopped but its operation result could not be persisted.
// Query status before retrying.")
types::TesselError stop_not_recorded();
// ("process_gone", "The process was lost when its host exited.")
types::TesselError process_lost();

}  // namespace agentd::errors
