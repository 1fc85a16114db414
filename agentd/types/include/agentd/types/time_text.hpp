#pragma once
// The two time texts of the system.

#include <chrono>
#include <string>

namespace agentd::types {

// The system's own records: UTC, exactly three fraction digits (truncated) and "Z",
// 24 characters for years 0000 to 9999, e.g. 2025-03-04T05:06:07.089Z. Byte order
// of these texts is time order.
std::string system_time_text(std::chrono::system_clock::time_point time);

// `system_time_text` of the current time.
std::string now();

// Agent-history times: UTC ending in "+00:00" with 0, 3, 6 or 9 fraction digits,
// the fewest that show the value exactly, e.g. 2025-03-04T05:06:07.100+00:00.
std::string history_time_text(std::chrono::sys_time<std::chrono::nanoseconds> time);

}  // namespace agentd::types
