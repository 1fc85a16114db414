#include "quorvel/rt/clock.hpp"

namespace quorvel::rt {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  Task<> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(nothrow);
  }
};

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      wall_(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4}) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

// Sleepers poll the manual time every few real milliseconds: race-free on any executor,
// and the clock is only used by tests.
Task<> ManualClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(2));
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    // A cancellation emitted while the poll's completion was queued reached no pending
    // wait: only the state tells of it.
    const bool aborted = co_await cancelled();
    if (aborted) co_return;
  }
}

void ManualClock::advance(duration length) {
  {
    std::lock_guard lock(mutex_);
    now_ += length;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(length);
  }
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

}  // namespace quorvel::rt
