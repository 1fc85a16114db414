#include "history_time.hpp"

#include <chrono>

#include "agentd/types/time_text.hpp"

namespace agentd::agent_projects {
namespace {

using std::chrono::nanoseconds;
using std::chrono::sys_time;

std::optional<std::string> from_count(std::int64_t count, std::int64_t nanos_per_unit) {
  std::int64_t nanos;
  if (__builtin_mul_overflow(count, nanos_per_unit, &nanos)) return std::nullopt;
  return agentd::types::history_time_text(sys_time<nanoseconds>(nanoseconds(nanos)));
}

}  // namespace

std::optional<std::string> time_text_from_millis(std::int64_t milliseconds_since_epoch) {
  return from_count(milliseconds_since_epoch, 1'000'000);
}

std::optional<std::string> time_text_from_seconds(std::int64_t seconds_since_epoch) {
  return from_count(seconds_since_epoch, 1'000'000'000);
}

std::string time_text_from_modification(const struct stat& info) {
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) +
                           nanoseconds(info.st_mtim.tv_nsec);
  return agentd::types::history_time_text(
      sys_time<nanoseconds>(std::chrono::duration_cast<nanoseconds>(since_epoch)));
}

bool is_later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return false;
  if (!b) return true;
  return *a > *b;
}

const std::optional<std::string>& later_of(const std::optional<std::string>& a,
                                           const std::optional<std::string>& b) {
  return is_later(b, a) ? b : a;
}

}  // namespace agentd::agent_projects
