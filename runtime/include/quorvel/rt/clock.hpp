#pragma once
// Time as a dependency: production code takes a Clock&, tests pass a ManualClock
// and cover multi-second rules without sleeping.

#include <chrono>
#include <cstddef>
#include <memory>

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
//
// Sleepers are parked by deadline and woken inside advance(): each woken sleep completes
// on its own executor. settle() then waits until the woken tasks have run on: use it
// before asserting that a move of the clock changed nothing.
//
// Tasks may still be sleeping on the clock when it goes (their sleeps are parked on their
// own executors, so the clock may go before or after the execution context); they are
// not woken by its end.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  Task<> sleep_until(time_point deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline has come. Does not
  // wait for them: see settle().
  void advance(duration length);
  void set_wall(std::chrono::system_clock::time_point wall);

  // Blocks until every task woken by advance() so far has resumed and then let its
  // executor run what it queued meanwhile, a few rounds deep (a raced operation's
  // cancellation, the parent of a with_timeout). That order holds for a task whose
  // executor runs on one thread (a reactor); on a pool of several the rounds may pass while
  // a completion of the task's waits for a thread. Work a woken task hands to another
  // thread (the blocking pool, a peer across a socket) is not waited for. False when
  // `limit` of real time passed first; never call it from a thread that runs a sleeper's
  // executor.
  [[nodiscard]] bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Blocks until at least `count` sleepers are parked with exactly `deadline` (such as
  // now() + a known limit while the clock stands still): a test's way to know that the
  // tasks it started are waiting before it moves the clock. False when `limit` of real
  // time passed first.
  [[nodiscard]] bool wait_for_sleepers(
      time_point deadline, std::size_t count = 1,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How many sleepers are parked now.
  std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
