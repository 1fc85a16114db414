#pragma once
// For tests: the UTC times the host writes as text, read back as time points.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel::sys::testing {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" as a time point.
inline std::optional<std::chrono::system_clock::time_point> parse_utc_millis(
    const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

}  // namespace quorvel::sys::testing
