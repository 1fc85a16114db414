#pragma once
// One connection's budget of stream opens and RPC requests: 120 takes per window of
// 60 seconds, the window starting when the limiter is made. Shared by the connection
// task and its stream tasks; each take holds the internal lock only for itself.

#include <cstdint>
#include <mutex>

#include "quorvel/rt/clock.hpp"

namespace agentd::network {

class RateLimit {
 public:
  static constexpr std::uint32_t kTakesPerWindow = 120;

  // `clock` must outlive the limiter.
  explicit RateLimit(quorvel::rt::Clock& clock);

  // Counts one take, refused ones included, and says whether it is allowed. A window
  // lasts while fewer than 60 whole seconds have passed since it began.
  bool take();

 private:
  quorvel::rt::Clock& clock_;
  std::mutex mutex_;
  quorvel::rt::Clock::time_point window_start_;
  std::uint32_t count_ = 0;
};

}  // namespace agentd::network
