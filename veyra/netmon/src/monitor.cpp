#include "veyra/netmon/monitor.hpp"

#include <fmt/format.h>

namespace veyra::netmon {

std::expected<std::unique_ptr<Monitor>, Error> Monitor::start(asio::any_io_executor executor,
                                                              MonitorOptions options) {
  MonitorClock clock = options.clock ? *options.clock : system_clock();
  StateBuilder build = options.build_state;
  if (!build) build = [roots = options.roots] { return interfaces::State::build(roots); };
  bsd::SocketFactory factory =
      options.socket_factory ? options.socket_factory : bsd::netlink_socket_factory(executor);

  // Subscribed before the first state is built: a change made while it is built comes as
  // a notice and is looked at, where one made between the two would be lost.
  auto mailbox = std::make_shared<actor::Mailbox>(executor);
  auto route_monitor =
      bsd::RouteMonitor::create(executor, mailbox, *clock.timers, std::move(factory));
  if (!route_monitor) return std::unexpected(Error::actor(route_monitor.error()));
  interfaces::State first = build();
  const auto last_tick = clock.elapsed();

  auto monitor = std::unique_ptr<Monitor>(new Monitor());
  monitor->executor_ = executor;
  monitor->mailbox_ = mailbox;
  monitor->state_ = std::make_shared<Observable<interfaces::State>>(std::move(first));
  auto actor = std::make_shared<actor::Actor>(monitor->state_, last_tick, std::move(*route_monitor),
                                              mailbox, std::move(clock), std::move(build));
  monitor->actor_task_ = quorvel::rt::ScopedTask(executor, actor::Actor::run(std::move(actor)),
                                                 "veyra::netmon::actor");
  return monitor;
}

// The work is done outside the coroutine: g++ 12 mishandles error temporaries made in one.
quorvel::rt::Task<std::expected<std::unique_ptr<Monitor>, Error>> Monitor::create(
    MonitorOptions options) {
  auto executor = co_await asio::this_coro::executor;
  co_return start(executor, std::move(options));
}

Monitor::~Monitor() = default;

StateWatcher Monitor::interface_state() {
  return state_->watch(executor_);
}

namespace {

quorvel::rt::Task<std::expected<void, Error>> request_check(
    std::shared_ptr<actor::Mailbox> mailbox) {
  const bool sent = co_await mailbox->send_network_change();
  if (!sent) co_return std::unexpected(Error::channel_closed());
  co_return std::expected<void, Error>{};
}

}  // namespace

// Not a coroutine itself: the request holds the mailbox, not the monitor.
quorvel::rt::Task<std::expected<void, Error>> Monitor::network_change() {
  return request_check(mailbox_);
}

namespace bsd {

std::string Error::to_string() const {
  return fmt::format("{}: {}", message(), source.message());
}
std::string Error::debug_string() const {
  return fmt::format("Io {{ source: {} }} at {}:{}", source.message(), location.file_name(),
                     location.line());
}

}  // namespace bsd

std::string Error::to_string() const {
  if (kind == Kind::Actor && source) return fmt::format("{}: {}", message(), source->to_string());
  return message();
}

std::string Error::debug_string() const {
  if (kind == Kind::ChannelClosed)
    return fmt::format("ChannelClosed at {}:{}", location.file_name(), location.line());
  return fmt::format("Actor {{ source: {} }} at {}:{}", source ? source->debug_string() : "",
                     location.file_name(), location.line());
}

}  // namespace veyra::netmon
