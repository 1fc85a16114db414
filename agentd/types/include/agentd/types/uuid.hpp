#pragma once

#include <string>

namespace agentd::types {

// A random version-4 UUID in its 36-character lowercase hyphenated form.
std::string new_uuid_v4();

}  // namespace agentd::types
