#pragma once
// The two time texts of the system.

#include <chrono>
#include <optional>
#include <string>

namespace agentd::types {

// The system's own records: UTC, exactly three fraction digits (truncated) and "Z",
// 24 characters for years 0000 to 9999, e.g. 2025-03-04T05:06:07.089Z. Byte order
// of these texts is time order.
std::string system_time_text(std::chrono::system_clock::time_point time);

// `system_time_text` of the current time.
std::string now();

// Agent-history times: UTC ending in "+00:00" with 0, 3, 6 or 9 fraction digits,
// the fewest that show the value exactly, e.g. 2025-03-04T05:06:07.100+00:00. The time is
// `whole` seconds plus `fraction` (0 to 999,999,999 ns). Only the years 0000 to 9999 have
// a four-digit text (and only there is byte order time order): other times give none.
std::optional<std::string> history_time_text(std::chrono::sys_seconds whole,
                                             std::chrono::nanoseconds fraction);

}  // namespace agentd::types
