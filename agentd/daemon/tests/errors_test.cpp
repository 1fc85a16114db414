/*
 * Compares the errors built by the daemon's constructors with codes and sentences written out as
 * literals. A change of wording in a constructor therefore fails here until the table is changed
 * with it, which makes the change a deliberate one.
 */
#include "agentd/daemon/errors.hpp"

#include <gtest/gtest.h>

namespace agentd::errors {
namespace {

using types::TesselError;

// The panel shows these sentences unchanged: each constructor is pinned to its code and
// its exact text.
TEST(DaemonErrors, EachConstructorGivesItsCodeAndSentence) {
  // Each row pairs a constructor's result with the expected code and message. Codes repeat between
  // rows, for example four different errors are a "conflict", so the sentence is what tells such
  // errors apart and both parts need checking.
  const std::pair<TesselError, TesselError> table[] = {
      {folder_in_use(), {"conflict", "Another Quorvel host is using this data directory."}},
      {shutting_down(), {"unavailable", "The host is shutting down."}},
      {endpoint_unavailable(),
       {"network_error", "The network endpoint is unavailable. Retry network startup first."}},
      {pairing_window_active(), {"conflict", "A pairing window is already active."}},
      {invitation_invalid(),
       {"unauthorized", "Pairing invitation is invalid, consumed or expired."}},
      {request_not_pending(), {"conflict", "The pairing request is no longer pending."}},
      {permissions_not_offered(),
       {"invalid_params", "Select only permissions offered by this pairing request."}},
      {task_without_approval(),
       {"invalid_params", "Opaque Agent I/O requires task and approval permissions together."}},
      {session_not_current(), {"conflict", "Pairing session is no longer current."}},
      {generation_unknown(), {"process_gone", "Process generation is no longer known."}},
      {operation_cancelled(), {"cancelled", "The operation was cancelled."}},
      {bad_working_directory(),
       {"invalid_params", "Working directory must be an existing absolute directory."}},
      {unknown_agent(), {"agent_not_found", "Unknown Agent identifier."}},
      {agent_unverified(),
       {"agent_unavailable", "This Agent version does not have verified transport support."}},
      {start_not_recorded(),
       {"outcome_unknown",
        "Process started but its operation result could not be persisted. Query status before "
        "retrying."}},
      {stop_not_recorded(),
       {"outcome_unknown",
        "Process stopped but its operation result could not be persisted. Query status before "
        "retrying."}},
      {process_lost(), {"process_gone", "The process was lost when its host exited."}},
  };
  for (const auto& [built, expected] : table) {
    // The expected sentence is printed with a code mismatch because the code alone would not
    // identify the row. EXPECT rather than ASSERT lets the loop go on, so one run reports all the
    // rows that differ.
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::errors
