#include "veyra/netmon/actor.hpp"

#include <time.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "quorvel/log/log.hpp"

namespace veyra::netmon {

MonitorClock system_clock() {
  MonitorClock clock;
  clock.timers = &quorvel::rt::steady_clock();
  clock.elapsed = [] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return quorvel::rt::Clock::time_point(std::chrono::seconds(now.tv_sec) +
                                          std::chrono::nanoseconds(now.tv_nsec));
  };
  return clock;
}

}  // namespace veyra::netmon

namespace veyra::netmon::actor {

using quorvel::rt::Clock;

namespace {

quorvel::log::Logger& logger() {
  return quorvel::log::logger("veyra::netmon::actor");
}

}  // namespace

Actor::Actor(std::shared_ptr<Observable<interfaces::State>> state, Clock::time_point last_tick,
             std::unique_ptr<bsd::RouteMonitor> route_monitor, std::shared_ptr<Mailbox> mailbox,
             MonitorClock clock, StateBuilder build_state)
    : state_(std::move(state)),
      last_tick_(last_tick),
      route_monitor_(std::move(route_monitor)),
      mailbox_(std::move(mailbox)),
      clock_(std::move(clock)),
      build_state_(std::move(build_state)) {}

Actor::~Actor() {
  route_monitor_.reset();
  if (mailbox_) mailbox_->close();
}

bool Actor::check_wall_time_advance() {
  const Clock::time_point now = clock_.elapsed();
  const auto elapsed = now > last_tick_ ? now - last_tick_ : Clock::duration::zero();
  last_tick_ = now;
  return elapsed > kJump;
}

void Actor::handle_potential_change(bool time_jumped) {
  logger().trace("potential change");
  interfaces::State fresh = build_state_();
  const interfaces::State published = state_->get();
  if (time_jumped) {
    fresh.last_unsuspend = clock_.timers->now();
    state_->set(std::move(fresh));
    return;
  }
  if (fresh == published) {
    logger().debug("no changes detected");
    return;
  }
  state_->set(std::move(fresh));
}

quorvel::rt::Task<> Actor::run(std::shared_ptr<Actor> self) {
  using namespace asio::experimental::awaitable_operators;
  // A stop ends the loop at its next look at the cancellation state, never as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  Clock& clock = *self->clock_.timers;
  Mailbox& mailbox = *self->mailbox_;
  bool change_pending = false, time_jumped = false;
  Clock::time_point debounce = clock.now() + kDebounce;
  Clock::time_point next_tick = clock.now();  // the first tick comes at once
  // Each event pushes the check back to 250 ms after it, but never past 2 s after the
  // first event still waiting: a link that flaps without pause, or a container runtime
  // that churns links, would otherwise hold every other change back as long as it goes on.
  Clock::time_point latest_check = Clock::time_point::max();
  const auto postpone = [&](Clock::time_point now) {
    if (!change_pending && !time_jumped) latest_check = now + kMaxPostponement;
    debounce = std::min(now + kDebounce, latest_check);
  };
  for (;;) {
    // Every message waiting is taken before the next wait; the bell only says "look".
    while (mailbox.route.try_receive([&](asio::error_code error, NetworkMessage) {
      if (error) return;
      logger().trace("network activity detected");
      postpone(clock.now());
      change_pending = true;
    })) {
    }
    while (mailbox.actor.try_receive([&](asio::error_code error, ActorMessage) {
      if (error) return;
      logger().trace("external network activity detected");
      postpone(clock.now());
      change_pending = true;
    })) {
    }
    const Clock::time_point now = clock.now();
    if (now >= next_tick) {
      logger().trace("tick: wall_time_interval");
      if (self->check_wall_time_advance()) {
        postpone(now);
        time_jumped = true;
      }
      next_tick += kTick;  // late ticks come as soon as possible
      continue;
    }
    if ((change_pending || time_jumped) && now >= debounce) {
      self->handle_potential_change(time_jumped);
      change_pending = time_jumped = false;
      continue;
    }
    Clock::time_point deadline = next_tick;
    if (change_pending || time_jumped) deadline = std::min(deadline, debounce);
    co_await (mailbox.bell.async_receive(quorvel::rt::nothrow) || clock.sleep_until(deadline));
    if (co_await quorvel::rt::cancelled()) co_return;
  }
}

}  // namespace veyra::netmon::actor
