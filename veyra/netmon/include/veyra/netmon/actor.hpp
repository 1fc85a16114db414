#pragma once
// The monitor's actor: gathers change notices, requests and the periodic clock check, waits
// until 250 ms pass without a new one (or 2 s since the first one waiting), then rebuilds the
// state and publishes it when it differs from the published one.

#include <chrono>
#include <functional>
#include <memory>

#include "quorvel/rt/clock.hpp"
#include "veyra/interfaces/state.hpp"
#include "veyra/netmon/mailbox.hpp"
#include "veyra/netmon/observable.hpp"
#include "veyra/netmon/route_socket.hpp"

namespace veyra::netmon {

// The clocks the monitor runs on. `timers` drives the debounce and the tick; `elapsed`
// measures time across a suspension (CLOCK_BOOTTIME: CLOCK_MONOTONIC stops while the
// machine sleeps). Tests give both as one manual clock.
struct MonitorClock {
  quorvel::rt::Clock* timers = nullptr;
  std::function<quorvel::rt::Clock::time_point()> elapsed;
};
MonitorClock system_clock();

using StateBuilder = std::function<interfaces::State()>;

}  // namespace veyra::netmon

namespace veyra::netmon::actor {

inline constexpr std::chrono::milliseconds kDebounce{250};
// The longest a stream of events, each within 250 ms of the last, holds the check back.
inline constexpr std::chrono::milliseconds kMaxPostponement{2'000};
inline constexpr std::chrono::seconds kTick{15};
inline constexpr std::chrono::milliseconds kJump{22'500};

class Actor {
 public:
  Actor(std::shared_ptr<Observable<interfaces::State>> state,
        quorvel::rt::Clock::time_point last_tick, std::unique_ptr<bsd::RouteMonitor> route_monitor,
        std::shared_ptr<Mailbox> mailbox, MonitorClock clock, StateBuilder build_state);
  ~Actor();  // closes the channels: senders then learn the actor is gone

  // Whether more than 22.5 s passed since the previous call, recording the current instant.
  bool check_wall_time_advance();
  void handle_potential_change(bool time_jumped);

  // The actor's loop; it holds `self` until it ends.
  static quorvel::rt::Task<> run(std::shared_ptr<Actor> self);

 private:
  std::shared_ptr<Observable<interfaces::State>> state_;
  quorvel::rt::Clock::time_point last_tick_;
  std::unique_ptr<bsd::RouteMonitor> route_monitor_;
  std::shared_ptr<Mailbox> mailbox_;
  MonitorClock clock_;
  StateBuilder build_state_;
};

}  // namespace veyra::netmon::actor
