#pragma once
// Rules for identifiers and names that callers supply.

#include <string_view>

#include "agentd/types/error.hpp"

namespace agentd::types {

// 1 to 256 bytes, no control character (below U+0020, U+007F to U+009F).
Result<> validate_id(std::string_view text);

// Not blank after trimming Unicode white space, at most 80 characters in all, no
// control character. The name itself is kept exactly as given.
Result<> validate_name(std::string_view text);

}  // namespace agentd::types
