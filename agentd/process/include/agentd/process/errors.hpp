#pragma once
// The fixed errors of process supervision and I/O sessions, one constructor per sentence.

#include "agentd/types/error.hpp"

namespace agentd::process::errors {

using types::TesselError;

TesselError too_many_processes();        // resource_limit
TesselError spawn_failed();              // process_failed
TesselError metadata_failed_on_start();  // outcome_unknown
TesselError termination_pending();       // outcome_unknown
TesselError process_not_owned();         // process_gone
TesselError generation_stale();          // process_gone
TesselError input_lease_inactive();      // unauthorized (from the input writer)
TesselError input_not_acknowledged();    // outcome_unknown

TesselError belongs_to_another_device();  // unauthorized
TesselError process_not_running();        // process_gone
TesselError prior_lease_required();       // invalid_params
TesselError checkpoint_ahead();           // invalid_params
TesselError another_writer();             // conflict
TesselError lease_revoked();              // unauthorized
TesselError input_too_large();            // resource_limit
TesselError record_incomplete();          // invalid_params
TesselError process_exited();             // process_gone
TesselError input_queue_full();           // resource_limit
TesselError input_writer_closed();        // process_gone
// ("cancelled", ...): a wait whose caller abandoned it; the caller never sees it.
TesselError wait_abandoned();

}  // namespace agentd::process::errors
