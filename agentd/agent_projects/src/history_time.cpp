/*
 * Turns millisecond counts, second counts and file modification times into history time texts by
 * splitting each into whole seconds and nanoseconds for history_time_text, and compares such texts
 * as plain strings, with an absent time below any present one.
 */
#include "history_time.hpp"

#include <chrono>

#include "agentd/types/time_text.hpp"

namespace agentd::agent_projects {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A count of `Unit`s since the epoch, split into whole seconds and the rest without
// leaving 64 bits: no count of the source types overflows on the way.
template <std::int64_t UnitsPerSecond>
std::optional<std::string> from_count(std::int64_t count) {
  std::int64_t whole = count / UnitsPerSecond;
  std::int64_t rest = count % UnitsPerSecond;
  // Division rounds towards zero, so a count before the epoch can leave a negative rest; one
  // second is borrowed to mend it: -1 ms splits into 0 and -1, then becomes second -1 with 999 ms.
  if (rest < 0) {
    --whole;
    rest += UnitsPerSecond;
  }
  return agentd::types::history_time_text(std::chrono::sys_seconds(seconds(whole)),
                                          nanoseconds(rest * (1'000'000'000 / UnitsPerSecond)));
}

}  // namespace

std::optional<std::string> time_text_from_millis(std::int64_t milliseconds_since_epoch) {
  return from_count<1'000>(milliseconds_since_epoch);
}

std::optional<std::string> time_text_from_seconds(std::int64_t seconds_since_epoch) {
  return from_count<1>(seconds_since_epoch);
}

std::optional<std::string> time_text_from_modification(const struct stat& info) {
  return agentd::types::history_time_text(std::chrono::sys_seconds(seconds(info.st_mtim.tv_sec)),
                                          nanoseconds(info.st_mtim.tv_nsec));
}

bool is_later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

// Returns a reference to one of its arguments, `a` on a tie, so neither may be a temporary that
// ends before the result is used.
const std::optional<std::string>& later_of(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
  return is_later(b, a) ? b : a;
}

}  // namespace agentd::agent_projects
