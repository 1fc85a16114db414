// A dial with every address a peer gave: its direct addresses at once, its relay a moment
// later (or as soon as every direct attempt failed); the first handshake wins and the
// other attempts are given up, closing their connections. A relay's definite "no" (it
// refused us, or the peer is not there) ends the dial at once.

#include <deque>
#include <mutex>

#include "core.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/sys/socket.hpp"
#include "relay_client.hpp"

namespace quorvel::peer {
namespace {

// Which way an attempt of the race goes.
enum class DialPath { direct, relay };

// A relay attempt's failure that no wait would mend.
bool ends_the_race(const EndpointError& failure) {
  return failure.code == ErrorCode::relay_peer_absent || detail::is_refusal(failure.code);
}

struct Race {
  std::mutex mutex;
  std::optional<Connection> winner;
  std::vector<EndpointError> failures;
  std::optional<EndpointError> refusal;
  std::size_t direct_running = 0;
  std::size_t relay_running = 0;
  bool delay_over = false;
  rt::Notify changed;

  void finish(Result<Connection> result, DialPath path) {
    {
      std::lock_guard lock(mutex);
      (path == DialPath::direct ? direct_running : relay_running) -= 1;
      if (result && !winner) winner = std::move(*result);
      if (!result) {
        if (path == DialPath::relay && ends_the_race(result.error()) && !refusal)
          refusal = result.error();
        failures.push_back(result.error());
      }
      // A second winner is dropped here, which closes its connection.
    }
    changed.notify_all();
  }
};

// Whether the kernel has a route to `address`. Connecting a UDP socket sends nothing but
// looks the route up: a peer address behind no route would otherwise hold the relay back
// until the direct handshake's limit. Any other answer leaves the judgement to the dial.
bool routable(const SocketAddress& address) {
  const auto endpoint = address.endpoint();
  auto probe = sys::open_udp_socket(endpoint.protocol().family());
  if (!probe) return true;
  auto connected =
      sys::connect_socket(probe->get(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  return connected || (connected.error() != std::errc::network_unreachable &&
                       connected.error() != std::errc::host_unreachable);
}

template <class Target>
rt::Task<> attempt(Endpoint endpoint, std::shared_ptr<Race> race, EndpointId peer, Target target,
                   std::string alpn, std::chrono::milliseconds limit, DialPath path) {
  if constexpr (std::is_same_v<Target, SocketAddress>) {
    if (!routable(target)) {
      race->finish(std::unexpected(EndpointError::connect_failed()), path);
      co_return;
    }
  }
  auto result = co_await endpoint.connect(peer, target, std::move(alpn), limit);
  race->finish(std::move(result), path);
}

// The failure a lost race reports: the first that is not a time-out, which says more.
EndpointError verdict(const std::vector<EndpointError>& failures) {
  for (const auto& failure : failures) {
    if (failure.code != ErrorCode::handshake_timed_out) return failure;
  }
  return EndpointError::handshake_timed_out();
}

// The first of the peer's relays this endpoint is registered with, if any.
Result<std::optional<RelayAddress>> known_relay(detail::EndpointCore& core,
                                                const EndpointAddress& address) {
  std::lock_guard lock(core.mutex);
  if (core.closed) return std::unexpected(EndpointError::endpoint_closed());
  for (const auto& url : address.relay_urls) {
    if (core.relays.contains(url)) return RelayAddress{url};
  }
  return std::nullopt;
}

// Gives the relay its turn at `at` unless the race ended first.
rt::Task<> end_relay_delay(std::shared_ptr<Race> race, rt::Clock& clock, rt::Clock::time_point at) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await clock.sleep_until(at);
  if (co_await rt::cancelled()) co_return;
  {
    std::lock_guard lock(race->mutex);
    race->delay_over = true;
  }
  race->changed.notify_all();
}

}  // namespace

rt::Task<Result<Connection>> Endpoint::connect(const EndpointAddress& address, std::string alpn,
                                               std::chrono::milliseconds limit) {
  auto core = core_;
  auto& clock = core->clock;
  auto started = clock.now();
  auto known = known_relay(*core, address);
  if (!known) co_return std::unexpected(known.error());
  const std::optional<RelayAddress> relay = std::move(*known);
  if (address.direct_addresses.empty() && !relay) {
    if (!address.relay_urls.empty())
      co_return std::unexpected(EndpointError::relay_not_configured());
    co_return std::unexpected(EndpointError::connect_failed());
  }

  auto race = std::make_shared<Race>();
  std::vector<rt::ScopedTask> attempts;
  for (const auto& direct : address.direct_addresses) {
    {
      std::lock_guard lock(race->mutex);
      ++race->direct_running;
    }
    attempts.emplace_back(core->executor,
                          attempt(*this, race, address.id, direct, alpn, limit, DialPath::direct),
                          "peer dial direct");
  }
  // Wakes the race when the relay's turn has come.
  rt::ScopedTask delay;
  if (relay && !address.direct_addresses.empty()) {
    auto wake_at = started + core->transport.relay_dial_delay;
    delay = rt::ScopedTask(core->executor, end_relay_delay(race, clock, wake_at),
                           "peer dial relay delay");
  }

  bool relay_started = false;
  for (;;) {
    std::uint64_t seen = race->changed.generation();
    bool start_relay = false;
    {
      std::lock_guard lock(race->mutex);
      if (race->winner) co_return std::move(*race->winner);
      // The direct attempts still running are given up with the race.
      if (race->refusal) co_return std::unexpected(*race->refusal);
      bool directs_done = race->direct_running == 0;
      if (relay && !relay_started &&
          (directs_done || race->delay_over || address.direct_addresses.empty())) {
        start_relay = true;
        ++race->relay_running;
      } else if (directs_done && race->relay_running == 0) {
        co_return std::unexpected(verdict(race->failures));
      }
    }
    if (start_relay) {
      relay_started = true;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(limit - (clock.now() - started));
      attempts.emplace_back(core->executor,
                            attempt(*this, race, address.id, *relay, alpn,
                                    std::max(left, std::chrono::milliseconds(1)), DialPath::relay),
                            "peer dial relay");
      continue;
    }
    // A cancellation that came while the wake-up was on its way ended no wait.
    auto ec = co_await race->changed.wait_changed(seen);
    if (ec || co_await rt::cancelled())
      co_return std::unexpected(EndpointError::handshake_timed_out());
  }
}

}  // namespace quorvel::peer
