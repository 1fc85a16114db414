#pragma once
// Reading JSON that another program wrote.

#include <optional>
#include <string_view>

#include "quorvel/json/json.hpp"

namespace quorvel::json {

// Parses any valid JSON text, where a key repeated in one object keeps its later value
// (at the place of its first), as most JSON readers do. Ill-formed UTF-8, a NUL byte and
// a leading byte order mark are still refused. Our own records are read with parse_strict.
std::optional<Json> parse_lenient(std::string_view text);

}  // namespace quorvel::json
