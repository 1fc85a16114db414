/*
 * Implements the handles an application holds on QUIC connections, streams and pending handshakes,
 * on top of the shared endpoint core. Operations take the core's mutex, check the connection and
 * stream state, change the queues or ngtcp2, and where something became due end in a packet write.
 * Those that wait do so in a loop: test the state under the lock, note a change counter, unlock,
 * and suspend on that counter. Handles share a lease on the connection, which closes it when the
 * last one goes. The lease's destructor takes the same mutex, so the last lease must never be
 * released while the lock is held.
 */
#include <cstring>

#include "core.hpp"
#include "quorvel/rt/timeout.hpp"

namespace quorvel::peer {

using detail::ConnectionLease;
using detail::ConnectionState;
using detail::Phase;
using detail::StreamState;

namespace {

// The mutex belongs to the endpoint, not to one connection, so holding it stops work on all of the
// endpoint's connections. It is not recursive: code that holds it must not call a method that
// locks again, and must not hold it across a co_await.
std::unique_lock<std::mutex> lock_core(ConnectionState& c) {
  return std::unique_lock(c.core->mutex);
}

// Waits for the next change of the connection or of one stream; false when the wait was
// cancelled. A cancellation that came while the change's wake-up was already on its way
// found no wait to end: it is read from the task's state, or the caller's loop would wait
// again and never hear of it.
rt::Task<bool> wait_change(rt::Notify& changed, std::uint64_t seen) {
  auto ec = co_await changed.wait_changed(seen);
  co_return !ec && !co_await rt::cancelled();
}

// Runs when a SendStream is destroyed or overwritten. A stream that was never finished is reset,
// so the peer cannot take the cut data for a complete message. After finish() it returns early,
// and the queued bytes and the end still go out.
void drop_send(ConnectionLease* lease, StreamState* stream) {
  if (!lease || !stream) return;
  auto& c = *lease->state;
  auto lock = lock_core(c);
  if (stream->fin_queued || stream->send_reset || stream->closed || !c.is_open()) return;
  stream->send_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, stream->id, 0);
  c.core->write_locked(c);
}

void drop_recv(ConnectionLease* lease, StreamState* stream, std::uint64_t code) {
  if (!lease || !stream) return;
  auto& c = *lease->state;
  auto lock = lock_core(c);
  if (stream->recv_stopped || stream->closed || stream->recv_reset || !c.is_open()) return;
  // The peer's end has arrived and the reader has taken everything, so there is nothing left to
  // stop.
  if (stream->recv_fin && stream->received.empty()) return;
  stream->recv_stopped = true;
  // Unread bytes still occupy the peer's send window. Their credit is returned before the clear,
  // because the amount is read from the buffer, and without it the connection's window would stay
  // smaller by that much.
  c.core->credit_locked(c, stream->id, stream->received.size());
  stream->received.clear();
  ngtcp2_conn_shutdown_stream_read(c.conn, stream->id, code);
  c.core->write_locked(c);
}

// Queues what of `bytes` fits in the stream's send buffer and writes the packets it makes:
// the count taken, 0 when the buffer is full. Under the endpoint lock.
Result<std::size_t> queue_locked(ConnectionState& c, StreamState& stream,
                                 std::span<const std::uint8_t> bytes) {
  // Tested before send_reset because write_locked sets both when the peer stops the stream. In the
  // other order the caller would be told that it had finished the stream itself.
  if (stream.send_stopped) return std::unexpected(EndpointError::stream_stopped());
  if (stream.fin_queued || stream.send_reset)
    return std::unexpected(EndpointError::stream_finished());
  if (!c.is_open() || stream.closed) return std::unexpected(EndpointError::connection_closed());
  // Bytes count as buffered until they are acknowledged, not until they are sent. With a limit of
  // 1000, 5000 bytes queued and 4200 acknowledged, 800 are buffered and at most 200 more are
  // taken.
  const std::uint64_t buffered = stream.queued - stream.acked;
  const std::size_t limit = c.core->transport.send_buffer_bytes;
  if (buffered >= limit) return 0;
  const std::size_t take = std::min<std::size_t>(bytes.size(), limit - buffered);
  stream.append(bytes.first(take));
  c.core->write_locked(c);
  return take;
}

}  // namespace

// ---- SendStream ----

rt::Task<Result<>> SendStream::write(std::span<const std::byte> data) {
  // Copies on the coroutine's frame keep the connection and stream state alive across each wait,
  // even if the handle is moved from or destroyed meanwhile.
  auto lease = lease_;
  auto stream = state_;
  if (!lease || !stream) co_return std::unexpected(EndpointError::connection_closed());
  auto& c = *lease->state;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // Each round queues what fits and drops the lock, so two writes running on one stream can
  // interleave their pieces. Empty data succeeds without a look at the stream's state. After an
  // error, pieces already taken stay queued and their count is not reported.
  while (!bytes.empty()) {
    std::uint64_t seen = 0;
    {
      auto lock = lock_core(c);
      auto taken = queue_locked(c, *stream, bytes);
      if (!taken) co_return std::unexpected(std::move(taken.error()));
      if (*taken > 0) {
        bytes = bytes.subspan(*taken);
        continue;
      }
      seen = stream->send_changed.generation();
    }
    if (!co_await wait_change(stream->send_changed, seen))
      co_return std::unexpected(EndpointError::connection_closed());
  }
  co_return Result<>{};
}

// Never waits: it takes what fits now and returns the count, so the caller has to offer the
// remainder again. Empty data gives 0 before the stream's state is tested.
Result<std::size_t> SendStream::try_write(std::span<const std::byte> data) {
  if (!lease_ || !state_) return std::unexpected(EndpointError::connection_closed());
  if (data.empty()) return 0;
  auto& c = *lease_->state;
  auto lock = lock_core(c);
  return queue_locked(c, *state_,
                      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<> SendStream::finish() {
  if (!lease_ || !state_) return std::unexpected(EndpointError::connection_closed());
  auto& c = *lease_->state;
  auto lock = lock_core(c);
  if (state_->send_stopped) return std::unexpected(EndpointError::stream_stopped());
  if (state_->fin_queued || state_->send_reset)
    return std::unexpected(EndpointError::stream_finished());
  if (!c.is_open()) return std::unexpected(EndpointError::connection_closed());
  // Only marks the end. write_locked attaches the FIN once all queued bytes have been offered to
  // ngtcp2, and queue_locked refuses further bytes from here on.
  state_->fin_queued = true;
  c.core->write_locked(c);
  return {};
}

// Unlike dropping the handle, this also works after finish(): it abandons bytes that are queued
// but not yet delivered. A second reset does nothing.
void SendStream::reset(std::uint64_t code) {
  if (!lease_ || !state_) return;
  auto& c = *lease_->state;
  auto lock = lock_core(c);
  if (state_->send_reset || state_->closed || !c.is_open()) return;
  state_->send_reset = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, state_->id, code);
  c.core->write_locked(c);
}

std::int64_t SendStream::id() const {
  return state_ ? state_->id : -1;
}

SendStream::~SendStream() {
  drop_send(lease_.get(), state_.get());
}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The old stream has to be dropped while its lease is still in place, since drop_send reaches
    // the connection through it.
    drop_send(lease_.get(), state_.get());
    lease_ = std::move(other.lease_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// ---- RecvStream ----

rt::Task<Result<std::size_t>> RecvStream::read(std::span<std::byte> buffer) {
  auto lease = lease_;
  auto stream = state_;
  if (!lease || !stream) co_return std::unexpected(EndpointError::connection_closed());
  auto& c = *lease->state;
  const auto here = co_await asio::this_coro::executor;
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto lock = lock_core(c);
      // Buffered bytes come before every end or error test below, so data that arrived before a
      // close is still handed out.
      if (!stream->received.empty()) {
        const std::size_t n = stream->received.read(
            std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
        // A closed stream has no credit of its own left, but its bytes still count
        // against the connection's window until they are read.
        if (!stream->closed) {
          c.core->credit_locked(c, stream->id, n);
        } else if (c.is_open()) {
          ngtcp2_conn_extend_max_offset(c.conn, n);
        }
        // The credit is the QUIC core's at once and leaves with the next packet, which a
        // stream still arriving soon brings. A write of its own waits until the reader
        // has caught up (a sender held back by the window may send nothing more) or
        // enough credit has built up, so that a frame reader's small reads (each
        // length, then its body) do not each run a packet write.
        stream->credit_unwritten += n;
        if (stream->received.empty() || stream->credit_unwritten >= detail::credit_write_bytes) {
          stream->credit_unwritten = 0;
          c.core->write_soon_locked(c, here);
        }
        co_return n;
      }
      // An orderly end is tested ahead of a closed connection: a peer that finishes the stream and
      // then closes still gives the reader a clean end of 0 bytes.
      if (stream->recv_fin) co_return std::size_t{0};
      if (stream->recv_reset) co_return std::unexpected(EndpointError::stream_reset());
      if (stream->recv_stopped) co_return std::unexpected(EndpointError::stream_stopped());
      if (!c.is_open()) co_return std::unexpected(EndpointError::connection_closed());
      seen = stream->recv_changed.generation();
    }
    if (!co_await wait_change(stream->recv_changed, seen))
      co_return std::unexpected(EndpointError::connection_closed());
  }
}

rt::Task<Result<std::string>> RecvStream::read_to_end(std::size_t limit) {
  std::string out;
  std::array<std::byte, 16384> buffer;
  for (;;) {
    auto n = co_await read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    // The limit is inclusive. With a limit of 20000 and 16384 bytes collected, a read of 3616 is
    // kept and one of 3617 stops the stream. On any error the bytes collected so far are
    // discarded.
    if (out.size() + *n > limit) {
      stop(0);
      co_return std::unexpected(EndpointError::stream_stopped());
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

void RecvStream::stop(std::uint64_t code) {
  drop_recv(lease_.get(), state_.get(), code);
}

std::int64_t RecvStream::id() const {
  return state_ ? state_->id : -1;
}

RecvStream::~RecvStream() {
  drop_recv(lease_.get(), state_.get(), 0);
}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    drop_recv(lease_.get(), state_.get(), 0);
    lease_ = std::move(other.lease_);
    state_ = std::move(other.state_);
  }
  return *this;
}

// ---- Connection ----

ConnectionState& Connection::state() const {
  // Dereferences the lease without a check, so the methods built on it need a Connection that
  // still holds one.
  return *lease_->state;
}

PublicKey Connection::remote_key() const {
  auto lock = lock_core(state());
  return state().remote_key.value_or(PublicKey{});
}

std::string Connection::alpn() const {
  auto lock = lock_core(state());
  return state().alpn;
}

rt::Task<Result<BiStream>> Connection::accept_bi() {
  auto lease = lease_;
  auto& c = *lease->state;
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto lock = lock_core(c);
      // The queue is tested before the connection's state, so streams the peer opened before a
      // close are still handed out. Of several waiting tasks one takes the stream and the others
      // go back to waiting.
      if (!c.incoming_streams.empty()) {
        auto stream = std::move(c.incoming_streams.front());
        c.incoming_streams.pop_front();
        co_return BiStream{SendStream(lease, stream), RecvStream(lease, stream)};
      }
      if (!c.is_open()) co_return std::unexpected(EndpointError::connection_closed());
      // Read under the same lock as the tests above. A change that lands between the unlock and
      // the wait then shows as a newer generation and is not slept through.
      seen = c.changed.generation();
    }
    if (!co_await wait_change(c.changed, seen))
      co_return std::unexpected(EndpointError::connection_closed());
  }
}

rt::Task<Result<BiStream>> Connection::open_bi() {
  auto lease = lease_;
  auto& c = *lease->state;
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto lock = lock_core(c);
      if (!c.is_open()) co_return std::unexpected(EndpointError::connection_closed());
      std::int64_t id = -1;
      // Opening sends nothing: the peer learns of the stream from its first frame. At the peer's
      // stream limit ngtcp2 answers STREAM_ID_BLOCKED, and the loop waits until
      // extend_max_local_streams_bidi_cb signals a raised limit.
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<StreamState>(id);
        c.streams.emplace(id, stream);
        co_return BiStream{SendStream(lease, stream), RecvStream(lease, stream)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return std::unexpected(EndpointError::connection_closed());
      seen = c.changed.generation();
    }
    if (!co_await wait_change(c.changed, seen))
      co_return std::unexpected(EndpointError::connection_closed());
  }
}

void Connection::run_on(asio::any_io_executor executor) {
  auto& c = state();
  auto lock = lock_core(c);
  c.core->run_on_locked(c, std::move(executor));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& c = state();
  auto lock = lock_core(c);
  c.core->close_application_locked(c, code, reason);
}

rt::Task<ConnectionClose> Connection::closed() {
  auto lease = lease_;
  auto& c = *lease->state;
  for (;;) {
    std::uint64_t seen = 0;
    {
      auto lock = lock_core(c);
      if (c.close) co_return *c.close;
      seen = c.changed.generation();
    }
    // A cancelled wait has no error to return, so it yields a local application close with code 0.
    // close_reason() tells whether the connection has really closed.
    if (!co_await wait_change(c.changed, seen)) {
      co_return ConnectionClose{
          ConnectionClose::Origin::local, ConnectionClose::Kind::application, 0, {}};
    }
  }
}

std::optional<ConnectionClose> Connection::close_reason() const {
  auto lock = lock_core(state());
  return state().close;
}

std::vector<PathInfo> Connection::paths() const {
  auto& c = state();
  auto lock = lock_core(c);
  if (!c.is_open()) return {};
  // A connection has one path, numbered 0, the same number selected_path gives.
  return {PathInfo{0, c.core->transport_address(c)}};
}

std::optional<std::uint64_t> Connection::selected_path() const {
  auto& c = state();
  auto lock = lock_core(c);
  if (!c.is_open()) return std::nullopt;
  return 0;
}

std::chrono::nanoseconds Connection::rtt() const {
  auto& c = state();
  auto lock = lock_core(c);
  // finish_close_locked leaves conn in place, so the last measurement can still be read after the
  // close.
  if (!c.conn) return {};
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

std::uint64_t Connection::bytes_in_flight_ForTest() const {
  auto& c = state();
  auto lock = lock_core(c);
  if (!c.conn) return 0;
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  return stat.bytes_in_flight;
}

// ---- Connecting ----

rt::Task<Result<Connection>> Connecting::handshake(std::chrono::milliseconds limit) {
  // Taking the lease out makes a second call fail while this one runs or after it succeeded, as
  // success moves ownership to the Connection.
  auto lease = std::exchange(lease_, nullptr);
  if (!lease) co_return std::unexpected(EndpointError::handshake_failed());
  auto& c = *lease->state;
  // The lease is passed as a parameter, not captured, so the coroutine's own frame owns it.
  auto wait = [](std::shared_ptr<ConnectionLease> lease) -> rt::Task<Result<Connection>> {
    auto& c = *lease->state;
    for (;;) {
      std::uint64_t seen = 0;
      {
        auto lock = lock_core(c);
        // Failure is tested first, so a connection that was confirmed and then closed is reported
        // as an error.
        if (c.close) co_return std::unexpected(detail::handshake_error(c));
        if (c.confirmed && c.remote_key) co_return Connection(lease);
        seen = c.changed.generation();
      }
      if (!co_await wait_change(c.changed, seen))
        co_return std::unexpected(EndpointError::handshake_timed_out());
    }
  };
  auto result = co_await rt::with_timeout(c.core->clock, limit, wait(lease));
  // The outer result says whether the wait ended within the limit, the inner one how the handshake
  // went.
  if (result) {
    if (!*result) lease_ = lease;  // keep the failure details readable
    co_return std::move(*result);
  }
  {
    auto lock = lock_core(c);
    // On a timeout the half-made connection is closed at once, which tells the peer and makes
    // close_reason() report a local close.
    c.core->close_application_locked(c, 0, "");
  }
  lease_ = lease;
  co_return std::unexpected(EndpointError::handshake_timed_out());
}

std::optional<ConnectionClose> Connecting::close_reason() const {
  if (!lease_) return std::nullopt;
  auto lock = lock_core(*lease_->state);
  return lease_->state->close;
}

// ---- Incoming ----

Incoming::~Incoming() {
  // Dropping an undecided connection refuses it. After accept() state_ is null and this does
  // nothing.
  refuse();
}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    refuse();
    state_ = std::move(other.state_);
  }
  return *this;
}

SocketAddress Incoming::remote_address() const {
  return state_ ? state_->remote : SocketAddress();
}

Result<Connecting> Incoming::accept() {
  if (!state_) return std::unexpected(EndpointError::connection_closed());
  // Declared before the lock, so the core and its mutex outlive the unlock at return.
  auto state = std::exchange(state_, nullptr);
  auto& core = *state->core;
  std::lock_guard lock(core.mutex);
  auto c = core.accept_incoming(*state);
  if (!c) return std::unexpected(c.error());
  return Connecting(std::make_shared<ConnectionLease>(std::move(*c)));
}

void Incoming::refuse() {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  auto& core = *state->core;
  std::lock_guard lock(core.mutex);
  core.refuse_incoming(*state);
}

}  // namespace quorvel::peer
