#pragma once
// Rules for identifiers and names that callers supply.

#include <string_view>

#include "agentd/types/error.hpp"

namespace agentd::types {

// ("invalid_params", "Identifier is empty, too long or contains control characters.")
TesselError invalid_identifier();
// ("invalid_params", "Name must contain 1 to 80 printable characters.")
TesselError invalid_name();

// 1 to 256 bytes, no control character (below U+0020, U+007F to U+009F); else
// invalid_identifier().
Result<> validate_id(std::string_view text);

// Not blank after trimming Unicode white space, at most 80 characters in all, no
// control character; else invalid_name(). The name itself is kept exactly as given.
Result<> validate_name(std::string_view text);

}  // namespace agentd::types
