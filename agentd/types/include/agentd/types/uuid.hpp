#pragma once

#include <string>

#include "quorvel/rt/random.hpp"

namespace agentd::types {

// A random version-4 UUID (16 bytes of `random`, version and variant bits set) in its
// 36-character lowercase hyphenated form.
std::string new_uuid_v4(quorvel::rt::RandomSource& random);

}  // namespace agentd::types
