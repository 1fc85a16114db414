#include "quorvel/rt/clock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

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

// How many times a settle marker goes to the back of a woken task's executor: each round
// lets run what the previous round's handlers queued (a woken sleep ends a race, the race
// cancels its other branch, that branch's completion resumes the parent).
constexpr int kSettleRounds = 8;

}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

// A parked sleep waits on a real timer of its own executor that never expires by itself;
// advance() cancels it. The execution context thus owns the wait like any other, so a
// context destroyed with tasks still asleep frees them as it frees every pending wait.
// Every operation on a parked timer (its wait, the wake) is made under the state's mutex:
// a wake can neither come before the wait nor race it from another thread. The task's own
// cancellation reaches the wait through the reactor's lock alone.
struct Parked {
  explicit Parked(const asio::any_io_executor& executor)
      : timer(executor, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};

struct ManualClock::State {
  mutable std::mutex mutex;
  time_point now;
  std::chrono::system_clock::time_point wall;
  std::multimap<time_point, Parked*> parked;
  // Woken sleepers whose settle markers have not finished their rounds yet.
  std::size_t unsettled = 0;
  std::condition_variable settled;
  // Notified whenever a sleeper parks.
  mutable std::condition_variable parked_changed;

  // Counts a woken sleeper settled once its marker has gone `rounds_left` more times to
  // the back of its executor.
  static void mark(std::shared_ptr<State> state, asio::any_io_executor executor, int rounds_left) {
    if (rounds_left > 0) {
      auto target = executor;
      asio::post(target,
                 [state = std::move(state), executor = std::move(executor), rounds_left]() mutable {
                   mark(std::move(state), std::move(executor), rounds_left - 1);
                 });
      return;
    }
    std::lock_guard lock(state->mutex);
    if (--state->unsettled == 0) state->settled.notify_all();
  }
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {
  state_->now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  state_->wall = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4};
}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

Task<> ManualClock::sleep_until(time_point deadline) {
  // The sleep holds the state, not the clock: its frame may outlive the clock when its
  // context goes later.
  auto state = state_;
  auto executor = co_await asio::this_coro::executor;
  Parked parked(executor);
  std::multimap<time_point, Parked*>::iterator entry;
  {
    std::lock_guard lock(state->mutex);
    if (state->now >= deadline) co_return;
    entry = state->parked.emplace(deadline, &parked);
  }
  state->parked_changed.notify_all();
  // Leaves the table however the frame ends: woken, cancelled, or destroyed unresumed
  // with its execution context.
  struct Unpark {
    State& state;
    Parked& parked;
    std::multimap<time_point, Parked*>::iterator entry;
    ~Unpark() {
      std::lock_guard lock(state.mutex);
      if (!parked.woken) state.parked.erase(entry);
    }
  } unpark{*state, parked, entry};

  // The handler goes to the timer as it is, so the task's cancellation slot reaches the wait.
  auto wait = asio::async_initiate<decltype(nothrow), void(asio::error_code)>(
      [](auto handler, State* state, Parked* parked) {
        std::lock_guard lock(state->mutex);
        parked->timer.async_wait(std::move(handler));
        if (parked->woken) parked->timer.cancel();  // woken between parking and waiting
      },
      nothrow, state.get(), &parked);
  (void)co_await std::move(wait);

  bool woken = false;
  {
    std::lock_guard lock(state->mutex);
    woken = parked.woken;
  }
  // The marker goes behind this task: on a strand it runs once the task has reached its
  // next wait.
  if (woken) State::mark(std::move(state), std::move(executor), kSettleRounds);
}

void ManualClock::advance(duration length) {
  std::lock_guard lock(state_->mutex);
  state_->now += length;
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(length);
  auto& parked = state_->parked;
  const auto end = parked.upper_bound(state_->now);
  for (auto it = parked.begin(); it != end; ++it) {
    it->second->woken = true;
    it->second->timer.cancel();
    ++state_->unsettled;
  }
  parked.erase(parked.begin(), end);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lock(state_->mutex);
  state_->wall = wall;
}

bool ManualClock::settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->settled.wait_for(lock, limit, [&] { return state_->unsettled == 0; });
}

bool ManualClock::wait_for_sleepers(time_point deadline, std::size_t count,
                                    std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->parked_changed.wait_for(lock, limit,
                                         [&] { return state_->parked.count(deadline) >= count; });
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->parked.size();
}

}  // namespace quorvel::rt
