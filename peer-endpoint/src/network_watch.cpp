#include "network_watch.hpp"

#include "core.hpp"
#include "quorvel/log/log.hpp"
#include "relay_transport.hpp"
#include "veyra/netmon/monitor.hpp"

namespace quorvel::peer::detail {
namespace {

log::Logger& logger() {
  return log::logger("quorvel::peer::network");
}

// What one published state does to the endpoint.
void follow(EndpointCore& core, veyra::interfaces::State fresh) {
  bool major = false;
  {
    std::lock_guard lock(core.mutex);
    if (core.closed) return;
    // The new state first, the held one second.
    major = veyra::interfaces::State::is_major_change(fresh, core.network.state);
    core.network.direct_ips = direct_ips_of(fresh);
    core.network.state = std::move(fresh);
  }
  logger().info("network changed (major: {})", major);
  if (!major) return;
  // A socket that cannot bind now (its address went away) tries again at its next use.
  if (auto rebound = core.rebind_all(); !rebound) {
    logger().warn("rebinding after a major network change failed: {}", rebound.error().message);
  }
  // A relay connection made over the old network may be dead without a word; connections
  // through the relay carry on once the clients have registered again. The transport lives
  // as long as the core the caller holds.
  core.relay_transport->reconnect();
}

// Holds the core only while it handles a state, so a forgotten endpoint still goes away.
rt::Task<> follow_published(std::weak_ptr<EndpointCore> weak, veyra::netmon::StateWatcher watcher) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto published = co_await watcher.changed();
    if (!published || co_await rt::cancelled()) co_return;
    auto core = weak.lock();
    if (!core) co_return;
    follow(*core, std::move(*published));
  }
}

}  // namespace

NetworkWatch::NetworkWatch() = default;
NetworkWatch::~NetworkWatch() = default;
NetworkWatch::NetworkWatch(NetworkWatch&&) noexcept = default;
NetworkWatch& NetworkWatch::operator=(NetworkWatch&&) noexcept = default;

std::vector<asio::ip::address> direct_ips_of(const veyra::interfaces::State& state) {
  return veyra::interfaces::direct_addresses(state);
}

Result<> start_network_watch(EndpointCore& core, std::optional<std::error_code> socket_failure) {
  veyra::netmon::MonitorOptions options;
  if (socket_failure) {
    options.socket_factory = [error = *socket_failure]()
        -> std::expected<std::unique_ptr<veyra::netmon::bsd::RouteSocket>, std::error_code> {
      return std::unexpected(error);
    };
  }
  auto started = veyra::netmon::Monitor::start(core.executor, std::move(options));
  if (!started) {
    logger().warn("the network monitor did not start: {}", started.error().to_string());
    return std::unexpected(EndpointError::network_monitor_failed());
  }
  auto watcher = (*started)->interface_state();
  std::lock_guard lock(core.mutex);
  core.network.monitor = std::move(*started);
  core.network.state = watcher.current();
  core.network.direct_ips = direct_ips_of(core.network.state);
  core.tasks.emplace_back(core.executor,
                          follow_published(core.weak_from_this(), std::move(watcher)),
                          "peer endpoint network watch");
  return {};
}

}  // namespace quorvel::peer::detail
