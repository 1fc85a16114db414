#pragma once
// The daemon's own fixed sentences, one constructor each.

#include "agentd/types/error.hpp"

namespace agentd::errors {

inline types::TesselError folder_in_use() {
  return types::TesselError::create("conflict", "Another Quorvel host is using this data directory.");
}
inline types::TesselError shutting_down() {
  return types::TesselError::create("unavailable", "The host is shutting down.");
}
inline types::TesselError endpoint_unavailable() {
  return types::TesselError::create(
      "network_error", "The network endpoint is unavailable. Retry network startup first.");
}
inline types::TesselError pairing_window_active() {
  return types::TesselError::create("conflict", "A pairing window is already active.");
}
inline types::TesselError invitation_invalid() {
  return types::TesselError::create("unauthorized",
                                    "Pairing invitation is invalid, consumed or expired.");
}
inline types::TesselError request_not_pending() {
  return types::TesselError::create("conflict", "The pairing request is no longer pending.");
}
inline types::TesselError permissions_not_offered() {
  return types::TesselError::create("invalid_params",
                                    "Select only permissions offered by this pairing request.");
}
inline types::TesselError task_without_approval() {
  return types::TesselError::create(
      "invalid_params", "Opaque Agent I/O requires task and approval permissions together.");
}
inline types::TesselError session_not_current() {
  return types::TesselError::create("conflict", "Pairing session is no longer current.");
}
inline types::TesselError process_of_another_device() {
  return types::TesselError::create("unauthorized", "The process belongs to another device.");
}
inline types::TesselError generation_unknown() {
  return types::TesselError::create("process_gone", "Process generation is no longer known.");
}
inline types::TesselError name_rule() {
  return types::TesselError::create("invalid_params",
                                    "Name must contain 1 to 80 printable characters.");
}

}  // namespace agentd::errors

namespace agentd::errors {

// A wait of the daemon abandoned because its caller's operation was cancelled
// (a deadline or a closed stream); the caller is gone and never shows it.
inline types::TesselError operation_cancelled() {
  return types::TesselError::create("cancelled", "The operation was cancelled.");
}

}  // namespace agentd::errors

namespace agentd::errors {

inline types::TesselError bad_working_directory() {
  return types::TesselError::create("invalid_params",
                                    "Working directory must be an existing absolute directory.");
}
inline types::TesselError unknown_agent() {
  return types::TesselError::create("agent_not_found", "Unknown Agent identifier.");
}
inline types::TesselError agent_unverified() {
  return types::TesselError::create("agent_unavailable",
                                    "This Agent version does not have verified transport support.");
}
inline types::TesselError start_not_recorded() {
  return types::TesselError::create(
      "outcome_unknown",
      "Process started but its operation result could not be persisted. Query status before "
      "retrying.");
}
inline types::TesselError stop_not_recorded() {
  return types::TesselError::create(
      "outcome_unknown",
      "Process stopped but its operation result could not be persisted. Query status before "
      "retrying.");
}
inline types::TesselError process_lost() {
  return types::TesselError::create("process_gone", "The process was lost when its host exited.");
}

}  // namespace agentd::errors
