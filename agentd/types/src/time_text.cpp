/*
 * Formats UTC times as the two time texts, both built on one shared helper for the whole seconds.
 */
#include "agentd/types/time_text.hpp"

#include <fmt/format.h>

namespace agentd::types {
namespace {

using namespace std::chrono;

// Date and time of day down to whole seconds, "YYYY-MM-DDTHH:MM:SS". `seconds_since_epoch`
// is floored, so times before 1970 keep their calendar second.
std::string date_and_seconds(sys_seconds whole) {
  // For one second before 1970 the day floors to 1969-12-31 and leaves a clock of 23:59:59, never
  // a negative time of day.
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{whole - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::string system_time_text(system_clock::time_point time) {
  // Flooring twice keeps the remainder within 0 to 999: one microsecond before 1970 becomes
  // 23:59:59.999.
  const auto millis = floor<milliseconds>(time);
  const auto whole = floor<seconds>(millis);
  return fmt::format("{}.{:03}Z", date_and_seconds(whole), (millis - whole).count());
}

std::string now() {
  return system_time_text(system_clock::now());
}

std::optional<std::string> history_time_text(sys_seconds whole, nanoseconds fraction_part) {
  constexpr sys_seconds first{sys_days{year{0} / January / 1}};
  constexpr sys_seconds last{sys_days{year{9999} / December / 31} + hours{23} + minutes{59} +
                             seconds{59}};
  // Checking the whole seconds is enough, because the fraction stays below one second.
  if (whole < first || whole > last) return std::nullopt;
  const auto fraction = fraction_part.count();  // 0 to 999,999,999
  std::string text = date_and_seconds(whole);
  // The coarsest fit is tried first: 100,000,000 ns gives ".100", 100,000 ns gives ".000100" and 1
  // ns gives ".000000001".
  if (fraction == 0) {
    // no fraction digits
  } else if (fraction % 1'000'000 == 0) {
    text += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0) {
    text += fmt::format(".{:06}", fraction / 1'000);
  } else {
    text += fmt::format(".{:09}", fraction);
  }
  return text + "+00:00";
}

}  // namespace agentd::types
