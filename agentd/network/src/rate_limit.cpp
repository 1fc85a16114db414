/*
 * Limits takes per fixed window; the first take after 60 full seconds opens a new one, and refused
 * takes count too.
 */
#include "agentd/network/rate_limit.hpp"

#include <chrono>

namespace agentd::network {

RateLimit::RateLimit(quorvel::rt::Clock& clock) : clock_(clock), window_start_(clock.now()) {}

bool RateLimit::take() {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - window_start_);
  if (elapsed.count() <= 59) {
    // Stops at the maximum, since wrapping to zero would allow takes again.
    if (count_ < UINT32_MAX) ++count_;
  } else {
    window_start_ = now;
    count_ = 1;
  }
  return count_ <= kTakesPerWindow;
}

}  // namespace agentd::network
