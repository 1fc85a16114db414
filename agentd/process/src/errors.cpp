/*
 * Builds each fixed error by passing a code and a sentence to TesselError::create, with no state
 * and no arguments. Several constructors share a code, such as process_gone or outcome_unknown, so
 * within one code only the sentence tells the cases apart. The I/O session wraps them in
 * std::unexpected and returns them as results.
 */
#include "agentd/process/errors.hpp"

namespace agentd::process::errors {

// The 8 is written out and does not follow kMaxLiveProcesses, so a change of that limit needs a
// change of this sentence too.
TesselError too_many_processes() {
  return TesselError::create("resource_limit", "At most 8 Agent processes may run.");
}
TesselError spawn_failed() {
  return TesselError::create(
      "process_failed",
      "Could not start the selected Agent. Check its installation and working directory.");
}
TesselError metadata_failed_on_start() {
  return TesselError::create(
      "outcome_unknown", "Agent was spawned but metadata failed; the owned process was stopped.");
}
TesselError termination_pending() {
  return TesselError::create("outcome_unknown",
                             "Process termination is still pending. Query its current state.");
}
TesselError process_not_owned() {
  return TesselError::create("process_gone", "Process is no longer owned by this service.");
}
TesselError generation_stale() {
  return TesselError::create("process_gone", "Process generation is stale.");
}
TesselError input_lease_inactive() {
  return TesselError::create("unauthorized", "The input lease is no longer active.");
}
TesselError input_not_acknowledged() {
  return TesselError::create(
      "outcome_unknown", "Agent input was not fully acknowledged. Do not replay automatically.");
}
TesselError belongs_to_another_device() {
  return TesselError::create("unauthorized", "The process belongs to another device.");
}
TesselError process_not_running() {
  return TesselError::create("process_gone", "The process is not running.");
}
TesselError prior_lease_required() {
  return TesselError::create("invalid_params", "A valid prior input lease is required.");
}
TesselError checkpoint_ahead() {
  return TesselError::create("invalid_params", "Output checkpoint is ahead of the process.");
}
TesselError another_writer() {
  return TesselError::create("conflict", "This process already has another I/O writer.");
}
TesselError lease_revoked() {
  return TesselError::create("unauthorized", "The I/O lease has been revoked.");
}
// Names no number because write_bounded returns it for both limits, 65536 bytes for unframed input
// and 2097152 for a record.
TesselError input_too_large() {
  return TesselError::create("resource_limit", "Agent input exceeds its bounded limit.");
}
TesselError record_incomplete() {
  return TesselError::create("invalid_params", "Agent record is incomplete.");
}
TesselError process_exited() {
  return TesselError::create("process_gone", "Agent process has exited.");
}
// One error covers both causes, since InputQueue::try_send returns the same false for a full queue
// and a closed one.
TesselError input_queue_full() {
  return TesselError::create("resource_limit", "Agent input queue is full or closed.");
}
// Unlike input_queue_full, this follows a request that was accepted into the queue.
TesselError input_writer_closed() {
  return TesselError::create("process_gone", "Agent input writer closed.");
}
TesselError wait_abandoned() {
  return TesselError::create("cancelled", "The wait was abandoned.");
}

}  // namespace agentd::process::errors
