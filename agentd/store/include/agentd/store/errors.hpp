#pragma once
// The store's fixed errors besides types::storage_error(), one constructor per sentence.

#include "agentd/types/error.hpp"

namespace agentd::store::errors {

// ("unsupported", ...): the file's schema_version is not "1".
types::TesselError unsupported_schema();
// ("not_found", ...): revoking an identifier that was never granted.
types::TesselError device_not_paired();
// ("unauthorized", ...): unknown or revoked device.
types::TesselError device_not_authorized();
// ("unauthorized", ...): no permissions at all, or a required word missing.
types::TesselError permission_missing();
// ("conflict", ...): an operation identifier reused for a different request.
types::TesselError operation_conflict();
// ("outcome_unknown", ...): from the look-up before the caller's checks.
types::TesselError outcome_unknown_on_lookup();
// ("outcome_unknown", ...): from the reservation.
types::TesselError outcome_unknown_on_reserve();

}  // namespace agentd::store::errors
