/*
 * Gives the store's callers fixed errors, each a code with a constant message, so that no request
 * data gets into the text.
 */
#include "agentd/store/errors.hpp"

namespace agentd::store::errors {

using types::TesselError;

TesselError unsupported_schema() {
  return TesselError::create(
      "unsupported", "The local database was created by an incompatible application version.");
}

TesselError device_not_paired() {
  return TesselError::create("not_found", "Device is not paired.");
}

TesselError device_not_authorized() {
  return TesselError::create("unauthorized", "Device is not authorized.");
}

TesselError permission_missing() {
  return TesselError::create("unauthorized", "The device lacks the required permission.");
}

// Returned when the ledger's stored fingerprint differs from the one in the new request.
TesselError operation_conflict() {
  return TesselError::create("conflict", "Operation ID was already used for a different request.");
}

TesselError outcome_unknown_on_lookup() {
  return TesselError::create(
      "outcome_unknown",
      "A previous attempt may have executed. Query process state; do not replay automatically.");
}

// Same code as the look-up variant with other advice: a fresh operation ID would have no ledger
// row, so nothing would stop a second execution.
TesselError outcome_unknown_on_reserve() {
  return TesselError::create("outcome_unknown",
                             "A previous attempt may have executed. Query process state; do not "
                             "repeat with a new operation ID.");
}

}  // namespace agentd::store::errors
