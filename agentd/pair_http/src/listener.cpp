#include "agentd/pair_http/listener.hpp"

#include <algorithm>
#include <tuple>

#include "agentd/pair_http/advertise.hpp"
#include "connection.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/rt/timeout.hpp"
#include "refusal_log.hpp"

namespace agentd::pair_http {
namespace errors {

types::TesselError listener_not_opened() {
  return types::TesselError::create("network_error", "Could not open the pairing listener.");
}

types::TesselError port_not_read() {
  return types::TesselError::create("network_error", "Could not read the pairing port.");
}

}  // namespace errors

namespace {

using asio::ip::tcp;
using quorvel::rt::Clock;
using quorvel::rt::nothrow;
using quorvel::rt::Task;

// After a momentary accept failure the listener pauses this long and goes on.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
// Connections taken from the queue at a time before the listener yields its strand.
constexpr std::size_t kMaxQueuedTaken = 256;

// Failures that say nothing about the listener itself: a connection abandoned before it
// was taken, or the host briefly out of descriptors or memory. Any other failure ends
// the listener.
bool is_momentary(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == std::errc::too_many_files_open_in_system || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

Task<std::tuple<std::error_code, tcp::socket>> accept_one(tcp::acceptor& acceptor,
                                                          const asio::any_io_executor& base) {
  // Each connection gets a strand of its own on the base executor (not on the
  // listener's strand, which would serialise every connection): its time limits cancel
  // its socket operations from the same serial executor its coroutine resumes on.
  co_return co_await acceptor.async_accept(asio::make_strand(base), nothrow);
}

// Connection tasks alive at most: every place held, and as many again whose places were
// given to others and which are ending.
std::size_t max_open_connections(const Limits& limits) {
  return 2 * limits.max_connections;
}

// Waits until fewer connection tasks than the bound are alive, or `deadline`, or a stop;
// false at the deadline or the stop.
Task<bool> wait_for_room(ListenerState& state, Clock& clock, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  ListenerStop& stop = *state.setup.stop;
  const auto bound = max_open_connections(state.setup.limits);
  while (state.open_connections.load() >= bound) {
    const auto seen = state.connection_ended.generation();
    if (state.open_connections.load() < bound) break;
    const auto left = deadline - clock.now();
    if (left <= Clock::duration::zero() || stop.requested()) co_return false;
    auto place = quorvel::rt::with_timeout(clock, left, state.connection_ended.wait_changed(seen));
    auto stopped = stop.wait_requested();
    co_await (std::move(place) || std::move(stopped));
  }
  co_return clock.now() < deadline && !stop.requested();
}

quorvel::log::Logger& pairing_log() {
  return quorvel::log::logger(kRefusalLogTarget);
}

// The outcome of taking a place for a connection from `source`, with its log line if due.
void note(RefusalLog& refusals, Refusal kind, SourceAddress source, Clock::time_point now) {
  if (auto line = refusals.note(kind, source, now)) pairing_log().warn("{}", *line);
}

// Gives the accepted connection a place and starts its task, or closes it unanswered.
void place_connection(tcp::socket socket, const std::shared_ptr<ListenerState>& state,
                      RefusalLog& refusals, Clock::time_point now) {
  std::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_v4()) {
    socket.close(ec);  // already gone
    return;
  }
  const SourceAddress source = peer.address().to_v4().to_uint();
  auto signal = std::make_shared<PlaceSignal>();
  const auto admission = state->admit(source, signal);
  switch (admission.outcome) {
    case Admission::Outcome::source_at_share:
      note(refusals, Refusal::source_at_share, source, now);
      socket.close(ec);
      return;
    case Admission::Outcome::listener_full:
      note(refusals, Refusal::listener_full, source, now);
      socket.close(ec);
      return;
    case Admission::Outcome::admitted:
      break;
  }
  if (admission.ended) note(refusals, Refusal::ended_for_room, admission.ended_source, now);
  auto executor = socket.get_executor();
  asio::co_spawn(
      executor,
      handle(std::move(socket), ConnectionSlot(state, admission.place, std::move(signal)), now),
      quorvel::rt::LogEscapedException{"pair_http::handle"});
}

// Takes the connections already queued in the kernel one after another, without a wait
// for each: under a flood a device's connection is reached after the ones queued before
// it, so the faster they are refused or placed, the sooner it is answered. Stops at an
// empty queue, an accept failure (the next wait sees it again) or the bound on tasks.
void take_queued(tcp::acceptor& acceptor, const std::shared_ptr<ListenerState>& state,
                 RefusalLog& refusals, Clock& clock, Clock::time_point deadline) {
  const auto bound = max_open_connections(state->setup.limits);
  for (std::size_t taken = 0; taken < kMaxQueuedTaken; ++taken) {
    if (state->open_connections.load() >= bound || state->setup.stop->requested() ||
        clock.now() >= deadline) {
      return;
    }
    tcp::socket socket(asio::make_strand(state->setup.executor));
    std::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    place_connection(std::move(socket), state, refusals, clock.now());
  }
}

Task<> listen(tcp::acceptor acceptor, std::shared_ptr<ListenerState> state,
              Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  Clock& clock = *state->setup.clock;
  ListenerStop& stop = *state->setup.stop;
  const Limits& limits = state->setup.limits;
  RefusalLog refusals(limits.log_interval, limits.max_connections,
                      limits.max_connections_per_source);
  for (;;) {
    if (!co_await wait_for_room(*state, clock, deadline)) break;
    const auto left = deadline - clock.now();
    if (left <= Clock::duration::zero()) break;
    auto accepting =
        quorvel::rt::with_timeout(clock, left, accept_one(acceptor, state->setup.executor));
    auto stopped = stop.wait_requested();
    auto outcome = co_await (std::move(accepting) || std::move(stopped));
    if (outcome.index() != 0) break;
    auto& accepted = std::get<0>(outcome);
    if (!accepted) break;
    auto& [ec, socket] = *accepted;
    if (ec) {
      if (!is_momentary(ec)) break;
      co_await clock.sleep_for(std::min<Clock::duration>(kAcceptRetryPause, left));
      continue;
    }
    place_connection(std::move(socket), state, refusals, clock.now());
    take_queued(acceptor, state, refusals, clock, deadline);
  }
  std::error_code ignored;
  acceptor.close(ignored);
  for (const auto& line : refusals.flush()) pairing_log().warn("{}", line);
}

}  // namespace

types::Result<BoundListener> bind_listener(const asio::any_io_executor& executor) {
  tcp::acceptor acceptor(asio::make_strand(executor));
  std::error_code ec;
  const tcp::endpoint any(asio::ip::address_v4::any(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) acceptor.bind(any, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A synchronous accept of what is already queued answers would_block once it is empty.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(errors::listener_not_opened());
  auto local = acceptor.local_endpoint(ec);
  if (ec) {
    acceptor.close(ec);
    return std::unexpected(errors::port_not_read());
  }
  return BoundListener{std::move(acceptor), local.port()};
}

void spawn_listener(tcp::acceptor listener, ListenerSetup setup) {
  // The listener's own strand, from bind_listener.
  auto executor = listener.get_executor();
  // The lifetime counts from the spawn, not from the task's first run, which may come later.
  const auto deadline = setup.clock->now() + setup.limits.lifetime;
  auto state = std::make_shared<ListenerState>(std::move(setup));
  asio::co_spawn(executor, listen(std::move(listener), std::move(state), deadline),
                 quorvel::rt::LogEscapedException{"pair_http::listen"});
}

types::Result<std::vector<std::string>> open_listener(ListenerSetup setup,
                                                      const asio::ip::address_v4& route_probe) {
  auto bound = bind_listener(setup.executor);
  if (!bound) return std::unexpected(bound.error());
  const auto port = bound->port;
  spawn_listener(std::move(bound->acceptor), std::move(setup));
  return advertise(port, route_probe);
}

}  // namespace agentd::pair_http
