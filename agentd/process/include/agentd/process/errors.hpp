#pragma once
// The fixed errors of process supervision and I/O sessions, one constructor per sentence.

#include "agentd/types/error.hpp"

namespace agentd::process::errors {

using types::TesselError;

// ("resource_limit", "At most 8 Agent processes may run.")
TesselError too_many_processes();
// ("process_failed", "Could not start the selected Agent. Check its installation and
// working directory.")
TesselError spawn_failed();
// ("outcome_unknown", "Agent was spawned but metadata failed; the owned process was
// stopped.")
TesselError metadata_failed_on_start();
// ("outcome_unknown", "Process termination is still pending. Query its current state.")
TesselError termination_pending();
// ("process_gone", "Process is no longer owned by this service.")
TesselError process_not_owned();
// ("process_gone", "Process generation is stale.")
TesselError generation_stale();
// ("unauthorized", "The input lease is no longer active."): from the input writer.
TesselError input_lease_inactive();
// ("outcome_unknown", "Agent input was not fully acknowledged. Do not replay
// automatically.")
TesselError input_not_acknowledged();

// ("unauthorized", "The process belongs to another device.")
TesselError belongs_to_another_device();
// ("process_gone", "The process is not running.")
TesselError process_not_running();
// ("invalid_params", "A valid prior input lease is required.")
TesselError prior_lease_required();
// ("invalid_params", "Output checkpoint is ahead of the process.")
TesselError checkpoint_ahead();
// ("conflict", "This process already has another I/O writer.")
TesselError another_writer();
// ("unauthorized", "The I/O lease has been revoked.")
TesselError lease_revoked();
// ("resource_limit", "Agent input exceeds its bounded limit.")
TesselError input_too_large();
// ("invalid_params", "Agent record is incomplete.")
TesselError record_incomplete();
// ("process_gone", "Agent process has exited.")
TesselError process_exited();
// ("resource_limit", "Agent input queue is full or closed.")
TesselError input_queue_full();
// ("process_gone", "Agent input writer closed.")
TesselError input_writer_closed();
// ("cancelled", "The wait was abandoned."): a wait whose caller abandoned it; the caller
// never sees it.
TesselError wait_abandoned();

}  // namespace agentd::process::errors
