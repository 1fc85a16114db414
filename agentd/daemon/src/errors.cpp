/*
 * Builds the errors the daemon returns, each a fixed pair of code and message. No function takes
 * an argument, so no id or path gets into the text. Several errors share a code: "conflict" stands
 * for a folder in use as well as for an active pairing window, so the code alone does not tell
 * them apart.
 */
#include "agentd/daemon/errors.hpp"

namespace agentd::errors {

using types::TesselError;

TesselError folder_in_use() {
  return TesselError::create("conflict", "Another Quorvel host is using this data directory.");
}
TesselError shutting_down() {
  return TesselError::create("unavailable", "The host is shutting down.");
}
TesselError endpoint_unavailable() {
  return TesselError::create("network_error",
                             "The network endpoint is unavailable. Retry network startup first.");
}
TesselError pairing_window_active() {
  return TesselError::create("conflict", "A pairing window is already active.");
}
// One answer for a wrong, used or expired token, so the caller cannot learn which it was.
TesselError invitation_invalid() {
  return TesselError::create("unauthorized", "Pairing invitation is invalid, consumed or expired.");
}
TesselError request_not_pending() {
  return TesselError::create("conflict", "The pairing request is no longer pending.");
}
TesselError permissions_not_offered() {
  return TesselError::create("invalid_params",
                             "Select only permissions offered by this pairing request.");
}
TesselError task_without_approval() {
  return TesselError::create("invalid_params",
                             "Opaque Agent I/O requires task and approval permissions together.");
}
TesselError session_not_current() {
  return TesselError::create("conflict", "Pairing session is no longer current.");
}
// Covers both a process with no record and a record of another generation.
TesselError generation_unknown() {
  return TesselError::create("process_gone", "Process generation is no longer known.");
}
TesselError operation_cancelled() {
  return TesselError::create("cancelled", "The operation was cancelled.");
}
TesselError bad_working_directory() {
  return TesselError::create("invalid_params",
                             "Working directory must be an existing absolute directory.");
}
TesselError unknown_agent() {
  return TesselError::create("agent_not_found", "Unknown Agent identifier.");
}
TesselError agent_unverified() {
  return TesselError::create("agent_unavailable",
                             "This Agent version does not have verified transport support.");
}
// Not reported as a plain failure: the process is running, and a retry under a new operation id
// could start a second one.
TesselError start_not_recorded() {
  return TesselError::create("outcome_unknown",
                             "Process started but its operation result could not be persisted. "
                             "Query status before retrying.");
}
// Returned when the stop was carried out in this call; for a process that had already finished,
// stop_process() reports a storage error instead.
TesselError stop_not_recorded() {
  return TesselError::create("outcome_unknown",
                             "Process stopped but its operation result could not be persisted. "
                             "Query status before retrying.");
}
TesselError process_lost() {
  return TesselError::create("process_gone", "The process was lost when its host exited.");
}

}  // namespace agentd::errors
