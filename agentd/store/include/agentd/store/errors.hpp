#pragma once
// The store's fixed errors besides types::storage_error(), one constructor per sentence.

#include "agentd/types/error.hpp"

namespace agentd::store::errors {

// ("unsupported", "The local database was created by an incompatible application
// version."): the file's schema_version is not "1".
types::TesselError unsupported_schema();
// ("not_found", "Device is not paired."): revoking an identifier that was never granted.
types::TesselError device_not_paired();
// ("unauthorized", "Device is not authorized."): unknown or revoked device.
types::TesselError device_not_authorized();
// ("unauthorized", "The device lacks the required permission."): no permissions at all,
// or a required word missing.
types::TesselError permission_missing();
// ("conflict", "Operation ID was already used for a different request."): an operation
// identifier reused for a different request.
types::TesselError operation_conflict();
// ("outcome_unknown", "A previous attempt may have executed. Query process state; do not
// replay automatically."): from the look-up before the caller's checks.
types::TesselError outcome_unknown_on_lookup();
// ("outcome_unknown", "A previous attempt may have executed. Query process state; do not
// repeat with a new operation ID."): from the reservation.
types::TesselError outcome_unknown_on_reserve();

}  // namespace agentd::store::errors
