#include "agentd/network/connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <array>
#include <vector>

#include "agentd/network/frame_exchange.hpp"
#include "agentd/network/quic_halves.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "tessel_network/path_kind.hpp"

namespace agentd::network {

using quorvel::peer::BiStream;
using quorvel::peer::Connection;
using quorvel::rt::Task;

ConnectionGuard::ConnectionGuard(Connection connection, std::string device_id,
                                 std::shared_ptr<Daemon> daemon,
                                 std::shared_ptr<ConnectionCounts> counts)
    : connection_(std::move(connection)),
      device_id_(std::move(device_id)),
      daemon_(std::move(daemon)),
      counts_(std::move(counts)) {}

ConnectionGuard::~ConnectionGuard() {
  connection_.close(kEndedCloseCode, kEndedReason);
  if (!registered_) return;
  std::lock_guard lock(counts_->mutex);
  auto it = counts_->by_device.find(device_id_);
  if (it == counts_->by_device.end()) return;
  const unsigned before = it->second;
  it->second = before > 0 ? before - 1 : 0;
  if (before >= 2) return;
  counts_->by_device.erase(it);
  (void)daemon_->set_device_connected(device_id_, DeviceConnection::disconnected);
}

void ConnectionGuard::register_device() {
  if (registered_) return;
  if (!daemon_->authorize(device_id_, {})) return;
  std::lock_guard lock(counts_->mutex);
  ++counts_->by_device[device_id_];
  registered_ = true;
  (void)daemon_->set_device_connected(device_id_, DeviceConnection::connected);
}

std::string_view path_kind(const Connection& connection) {
  std::vector<tessel_network::NetworkPath> paths;
  for (const auto& path : connection.paths()) {
    if (const auto* ip = std::get_if<quorvel::peer::SocketAddress>(&path.remote)) {
      paths.push_back({path.id, tessel_network::IpTransportAddress{ip->to_string()}});
    } else if (const auto* relay = std::get_if<quorvel::peer::RelayAddress>(&path.remote)) {
      paths.push_back({path.id, tessel_network::RelayTransportAddress{relay->url}});
    }
  }
  return tessel_network::selected_path(paths, connection.selected_path());
}

using quorvel::rt::cancelled;

namespace {

// Reads and drops what the device still sends, until it ends its side.
Task<> drain(quorvel::peer::RecvStream& recv) {
  std::array<std::byte, 4096> scratch;
  for (;;) {
    auto read = co_await recv.read(scratch);
    if (!read || *read == 0) co_return;
  }
}

bool names_device(const types::DaemonEvent& event, const std::string& device_id) {
  if (event.name != "device-revoked" || !event.payload.is_object()) return false;
  auto it = event.payload.find("device_id");
  return it != event.payload.end() && it->is_string() &&
         it->template get<std::string>() == device_id;
}

// One served connection, shared by its three loops. They run as children of the
// connection task on its strand, so they take turns and need no lock; the first loop
// to end ends the others. Streams, events and ticks are awaited by separate loops
// because a race between them could drop a stream or event that arrived together
// with the winner.
struct Served {
  Connection connection;
  std::string device_id;
  std::string address;
  std::shared_ptr<Daemon> daemon;
  StreamHandler handler;
  ConnectionGuard& guard;
  Admission::Place& place;
  Notices& notices;
  quorvel::rt::Clock& clock;
  quorvel::rt::Clock::time_point started;
  std::shared_ptr<Slots> stream_slots;
  std::shared_ptr<RateLimit> rate_limit;  // the window begins with the connection's setup
  asio::any_io_executor executor;         // the device's reactor: its streams run there too
  std::vector<quorvel::rt::ScopedTask> streams;
  // The last tick that saw a stream open (or the start).
  quorvel::rt::Clock::time_point busy;

  // False when a registered device is no longer authorized.
  bool still_authorized() const {
    return !guard.registered() || daemon->authorize(device_id, {}).has_value();
  }
  void register_device() {
    guard.register_device();
    if (guard.registered()) place.registered();
  }
};

Task<> accept_streams(Served& served) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto accepting = served.connection.accept_bi();
    auto accepted = co_await std::move(accepting);
    if (!accepted || co_await cancelled()) co_return;
    std::erase_if(served.streams,
                  [](const quorvel::rt::ScopedTask& task) { return task.finished(); });
    auto stream_slot = served.stream_slots->try_take();
    if (!stream_slot) {
      served.connection.close(kLimitCloseCode, kStreamLimitReason);
      co_return;
    }
    if (!served.rate_limit->take()) {
      served.connection.close(kLimitCloseCode, kRequestLimitReason);
      co_return;  // the slot and both halves go with this frame
    }
    served.streams.emplace_back(
        served.executor,
        serve_stream(std::move(*accepted), std::move(*stream_slot), served.daemon, served.device_id,
                     served.rate_limit, served.handler),
        "peer stream");
  }
}

Task<> watch_events(Served& served, EventReceiver& events) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto receiving = events.receive();
    auto received = co_await std::move(receiving);
    if (co_await cancelled()) co_return;
    // The hub is gone, or events were missed.
    if (received.kind != ReceivedEvent::Kind::event) co_return;
    if (names_device(received.event, served.device_id)) co_return;
    if (!served.still_authorized()) co_return;
    served.register_device();
  }
}

Task<> tick(Served& served) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto next = served.clock.now();  // the first tick is due at once
  for (;;) {
    auto sleeping = served.clock.sleep_until(next);
    co_await std::move(sleeping);
    if (co_await cancelled()) co_return;
    const auto now = served.clock.now();
    next += kTickPeriod;
    if (next <= now) next = now + kTickPeriod;  // missed ticks are skipped
    if (!served.still_authorized()) co_return;
    served.register_device();
    if (served.guard.registered()) {
      served.daemon->set_device_path(served.device_id, std::string(path_kind(served.connection)));
      continue;
    }
    if (served.stream_slots->available() < kMaxStreamsPerConnection) served.busy = now;
    if (now - served.started > kUnregisteredLifetime) co_return;
    if (now - served.busy > kUnregisteredIdleLimit) {
      served.notices.note(Notice::ended_idle, served.address);
      co_return;
    }
  }
}

// The connection once its handshake is done, on the device's reactor.
Task<> serve_established(Connection connection, std::string device_id, std::string address,
                         AcceptShared& shared, Admission::Place& place,
                         asio::any_io_executor executor) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto& daemon = shared.daemon;
  auto guard = std::make_unique<ConnectionGuard>(connection, device_id, daemon, shared.counts);
  auto events = std::make_unique<EventReceiver>(daemon->subscribe());
  auto& clock = daemon->clock();
  const auto started = clock.now();
  auto served = std::make_unique<Served>(Served{connection,
                                                device_id,
                                                std::move(address),
                                                daemon,
                                                shared.handler,
                                                *guard,
                                                place,
                                                *shared.notices,
                                                clock,
                                                started,
                                                Slots::create(kMaxStreamsPerConnection),
                                                std::make_shared<RateLimit>(clock),
                                                std::move(executor),
                                                {},
                                                started});
  served->register_device();

  if (!co_await cancelled()) {
    using namespace asio::experimental::awaitable_operators;
    // g++ 12 mishandles temporaries inside co_await expressions: keep the tasks in locals.
    auto streams = accept_streams(*served);
    auto watching = watch_events(*served, *events);
    auto ticking = tick(*served);
    auto serving = std::move(streams) || std::move(watching) || std::move(ticking);
    co_await std::move(serving);
  }

  for (auto& stream : served->streams) stream.cancel();
  for (auto& stream : served->streams) co_await stream.join();
  served.reset();  // the rate limit and the stream slots
  events.reset();
  guard.reset();  // closes the connection and undoes the registration
}

// Whether the device may be served, by its standing and its share of places. A connection
// that may not is closed as any other end of a connection task closes it.
bool admitted(Connection& connection, const std::string& device_id, const std::string& address,
              AcceptShared& shared, Admission::Place& place) {
  const Standing standing =
      shared.daemon->authorize(device_id, {}) ? Standing::paired : Standing::unpaired;
  // Called from whichever connection needs the place, on its thread: the close is
  // thread-safe, and the handle keeps the connection's state alive meanwhile.
  auto make_room = [connection, address, notices = shared.notices]() mutable {
    notices->note(Notice::ended_to_make_room, address);
    connection.close(kEndedCloseCode, kEndedReason);
  };
  if (place.established(device_id, standing, std::move(make_room)) == Admission::Verdict::serve)
    return true;
  shared.notices->note(Notice::ended_over_share, address);
  connection.close(kEndedCloseCode, kEndedReason);
  return false;
}

}  // namespace

Task<> serve_connection(quorvel::peer::Incoming incoming, Admission::Place place,
                        AcceptShared shared) {
  // Ending runs clean-up waits; an abort must not turn them into exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string address = incoming.remote_address().address().to_string();
  auto connecting = incoming.accept();
  if (!connecting) co_return;
  // Under pressure an unfinished handshake holds its place for less time.
  const auto limit = shared.admission->handshakes() >= kHandshakePressure ? kPressedHandshakeLimit
                                                                          : kHandshakeLimit;
  auto handshaking = connecting->handshake(limit);
  auto handshaken = co_await std::move(handshaking);
  if (!handshaken) {
    if (handshaken.error().code == quorvel::peer::ErrorCode::handshake_timed_out)
      shared.notices->note(Notice::handshake_abandoned, address);
    co_return;
  }
  Connection connection = std::move(*handshaken);
  std::string device_id = connection.remote_key().to_text();
  if (!admitted(connection, device_id, address, shared, place)) co_return;

  // The device's reactor carries the connection from here on, its endpoint timer and
  // its agents' output drains included, so that a chunk of output reaches the device
  // without changing threads.
  const quorvel::rt::Placement placement = shared.daemon->place(device_id);
  connection.run_on(placement.executor());
  quorvel::rt::ScopedTask served(placement.executor(),
                                 serve_established(std::move(connection), std::move(device_id),
                                                   address, shared, place, placement.executor()),
                                 "peer connection");
  co_await served.join();
  // An abort ends the wait at once: pass it on and wait for the end.
  if (!served.finished()) {
    served.cancel();
    co_await served.join();
  }
  // The connection's place goes with this frame, last.
}

Task<> serve_stream(BiStream stream, Slots::Permit slot, std::shared_ptr<Daemon> daemon,
                    std::string device_id, std::shared_ptr<RateLimit> rate_limit,
                    StreamHandler handler) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto handling =
      handler(stream.send, stream.recv, daemon, std::move(device_id), std::move(rate_limit));
  auto handled = co_await std::move(handling);
  // An aborted stream (its connection is ending) sends nothing more.
  if (!handled && !co_await cancelled()) {
    const wyr_protocol::Frame frame =
        wyr_protocol::ProtocolError{handled.error().code, handled.error().message};
    QuicSendHalf send(stream.send);
    auto writing = write(send, frame, kErrorFrameLimit, daemon->clock());
    (void)co_await std::move(writing);
  }
  // An aborted stream sends nothing more, and a clean end would tell the device that its
  // answer is complete: reset it instead.
  if (co_await cancelled()) {
    stream.send.reset(kAbortedStreamCode);
    co_return;
  }
  (void)stream.send.finish();
  // Dropping the receive half now would ask the device to stop sending, and the endpoint
  // may then give up bytes of the last frame that are not yet delivered. The stream lingers
  // until the device ends its side (as it does once it has read that frame), within a
  // bound, but no longer counts against the connection's streams. An aborted stream does
  // not linger: its connection is ending, and the cancellation has already been delivered.
  slot = Slots::Permit();
  if (co_await cancelled()) co_return;
  auto draining = drain(stream.recv);
  (void)co_await quorvel::rt::with_timeout(daemon->clock(), kStreamLinger, std::move(draining));
}

}  // namespace agentd::network
