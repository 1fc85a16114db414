/*
 * Pins the code and the exact sentence of the errors that the process module hands out. One table
 * pairs each constructor's result with literal expected text, and one loop compares the two
 * fields, so rewording an error means editing its row here too.
 */
#include "agentd/process/errors.hpp"

#include <gtest/gtest.h>

namespace agentd::process::errors {
namespace {

using agentd::types::TesselError;

TEST(ProcessErrors, EachConstructorGivesItsCodeAndSentence) {
  // The left side calls the constructor and the right side spells out code, then message. Codes
  // repeat across rows: process_gone stands for a stale generation as well as an exited process,
  // so only the sentence tells those apart. The 8 in the first row is plain text, so a changed
  // process limit needs a new sentence here. A constructor without a row goes unchecked.
  const std::pair<TesselError, TesselError> table[] = {
      {too_many_processes(), {"resource_limit", "At most 8 Agent processes may run."}},
      {spawn_failed(),
       {"process_failed",
        "Could not start the selected Agent. Check its installation and working directory."}},
      {metadata_failed_on_start(),
       {"outcome_unknown",
        "Agent was spawned but metadata failed; the owned process was stopped."}},
      {termination_pending(),
       {"outcome_unknown", "Process termination is still pending. Query its current state."}},
      {process_not_owned(), {"process_gone", "Process is no longer owned by this service."}},
      {generation_stale(), {"process_gone", "Process generation is stale."}},
      {input_lease_inactive(), {"unauthorized", "The input lease is no longer active."}},
      {input_not_acknowledged(),
       {"outcome_unknown", "Agent input was not fully acknowledged. Do not replay automatically."}},
      {belongs_to_another_device(), {"unauthorized", "The process belongs to another device."}},
      {process_not_running(), {"process_gone", "The process is not running."}},
      {prior_lease_required(), {"invalid_params", "A valid prior input lease is required."}},
      {checkpoint_ahead(), {"invalid_params", "Output checkpoint is ahead of the process."}},
      {another_writer(), {"conflict", "This process already has another I/O writer."}},
      {lease_revoked(), {"unauthorized", "The I/O lease has been revoked."}},
      {input_too_large(), {"resource_limit", "Agent input exceeds its bounded limit."}},
      {record_incomplete(), {"invalid_params", "Agent record is incomplete."}},
      {process_exited(), {"process_gone", "Agent process has exited."}},
      {input_queue_full(), {"resource_limit", "Agent input queue is full or closed."}},
      {input_writer_closed(), {"process_gone", "Agent input writer closed."}},
      {wait_abandoned(), {"cancelled", "The wait was abandoned."}},
  };
  for (const auto& [built, expected] : table) {
    // Shared codes would not identify the failing row, so the expected sentence is printed with
    // it. EXPECT lets the loop go on, and one run reports every row that differs.
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agentd::process::errors
