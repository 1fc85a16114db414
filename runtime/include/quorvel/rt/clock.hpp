#pragma once
// Time as a dependency: production code takes a Clock&, tests pass a ManualClock
// and cover multi-second rules without sleeping.

#include <chrono>
#include <mutex>

#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time.
  virtual time_point now() const = 0;
  // Wall-clock (UTC) time, for the texts written into records.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Completes at `deadline` or when the awaiting operation is cancelled, whichever is first.
  virtual Task<> sleep_until(time_point deadline) = 0;

  Task<> sleep_for(duration length) { return sleep_until(now() + length); }
};

// The real clocks. Lives for the whole program.
Clock& steady_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  Task<> sleep_until(time_point deadline) override;

  // Moves both clocks forward; sleepers notice within a few real milliseconds.
  void advance(duration length);
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mutex_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace quorvel::rt
