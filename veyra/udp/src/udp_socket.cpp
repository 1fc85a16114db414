#include "veyra/udp/udp_socket.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include "quorvel/log/log.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/text/ip_endpoint.hpp"

namespace veyra::udp {

namespace rt = quorvel::rt;

ErrorResponse error_policy(ErrorPath path, ErrorKind kind) {
  switch (path) {
    case ErrorPath::read_readiness:
    case ErrorPath::receive:
      // Linux never reports ENOTCONN on an unconnected socket; a socket destroyed under
      // us (ss -K) answers ECONNABORTED once and has lost its port.
      if (kind == ErrorKind::not_connected || kind == ErrorKind::connection_aborted)
        return ErrorResponse::rebind;
      if (kind == ErrorKind::connection_reset) return ErrorResponse::absorb;
      if (path == ErrorPath::receive && kind == ErrorKind::would_block)
        return ErrorResponse::absorb;
      return ErrorResponse::fail;
    case ErrorPath::write_readiness:
      if (kind == ErrorKind::broken_pipe || kind == ErrorKind::connection_aborted)
        return ErrorResponse::rebind;
      return ErrorResponse::fail;
    case ErrorPath::send:
      if (kind == ErrorKind::would_block) return ErrorResponse::wait_writable;
      // After its ECONNABORTED the kernel quietly binds the dead socket to a random port;
      // staying on it would leave the endpoint unreachable on its own port.
      if (kind == ErrorKind::connection_aborted) return ErrorResponse::rebind;
      return ErrorResponse::fail;
  }
  return ErrorResponse::fail;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::bind(asio::any_io_executor executor,
                                                   const Endpoint& address, Options options) {
  auto state = SocketState::bind(executor, address, *options.system);
  if (!state) return std::unexpected(state.error());
  return std::make_shared<UdpSocket>(std::move(*state), std::move(executor), options);
}

UdpSocket::UdpSocket(SocketState state, asio::any_io_executor executor, Options options)
    : socket_(std::move(state)), executor_(std::move(executor)), options_(options) {}

UdpSocket::~UdpSocket() {
  std::unique_lock lock(socket_mutex_);
  auto socket = socket_.close();
  if (!socket) return;
  if (!options_.blocking_pool) {
    std::error_code ignored;
    socket->close(ignored);
    return;
  }
  // Leaves the reactor here; the descriptor itself is closed on the pool, unawaited.
  std::error_code ec;
  int fd = socket->release(ec);
  if (ec) return;
  asio::post(*options_.blocking_pool, [descriptor = quorvel::sys::UniqueFd(fd)] {});
}

Result<Endpoint> UdpSocket::local_addr() {
  std::shared_lock hold(socket_mutex_);
  auto connected = socket_.try_get_connected();
  if (!connected) return std::unexpected(connected.error());
  return (*connected)->addr;
}

void UdpSocket::wake_all() {
  attempts_.notify_all();
  recv_waker_.notify_all();
  send_waker_.notify_all();
}

Result<> UdpSocket::rebind_locked() {
  if (shut_down_) return std::unexpected(IoError::socket_closed());
  ++generation_;
  return socket_.rebind(executor_, *options_.system);
}

Result<> UdpSocket::rebind() {
  Result<> outcome;
  {
    std::lock_guard deciding(rebind_mutex_);
    std::unique_lock lock(socket_mutex_);
    outcome = rebind_locked();
    // A failed attempt leaves the socket broken, so that a later operation tries again
    // instead of failing as closed until someone forces another rebind. It sets no pace:
    // the owner forces a rebind when the network changed, and the first operation after a
    // failed one may well succeed.
    if (!shut_down_) is_broken_.store(!outcome, std::memory_order_release);
    if (outcome) retry_at_.reset();
  }
  wake_all();
  return outcome;
}

Result<> UdpSocket::maybe_rebind() {
  if (!is_broken_.load(std::memory_order_acquire)) return {};
  Result<> outcome;
  {
    // Another task may have rebound while this one waited. Look under the rebind lock, not
    // the socket's: a task that finds the socket's lock taken parks until the holder wakes
    // it, and a hold that only looked would wake nobody.
    std::lock_guard deciding(rebind_mutex_);
    if (!is_broken_.load(std::memory_order_acquire)) return {};
    const auto now = options_.clock->now();
    if (retry_at_ && now < *retry_at_) return std::unexpected(last_failure_);
    std::unique_lock lock(socket_mutex_);
    outcome = rebind_locked();
    if (outcome) {
      is_broken_.store(false, std::memory_order_release);
      retry_at_.reset();
    } else {
      retry_at_ = now + rebind_retry_interval;
      last_failure_ = outcome.error();
    }
  }
  wake_all();
  return outcome;
}

rt::Task<std::error_code> UdpSocket::retry_due() {
  // Taken before the look at the socket: an attempt that ends after it wakes the wait.
  const auto seen = attempts_.generation();
  if (!is_broken()) co_return std::error_code{};
  std::optional<rt::Clock::time_point> due;
  {
    std::lock_guard deciding(rebind_mutex_);
    due = retry_at_;
  }
  rt::Clock& clock = *options_.clock;
  const auto now = clock.now();
  if (!due || now >= *due) co_return std::error_code{};
  auto ended = co_await rt::with_timeout(clock, *due - now, attempts_.wait_changed(seen));
  if (ended) co_return *ended;
  if (co_await rt::cancelled()) co_return make_error_code(asio::error::operation_aborted);
  co_return std::error_code{};
}

void UdpSocket::shut_down() {
  {
    std::unique_lock lock(socket_mutex_);
    shut_down_ = true;
    ++generation_;
    is_broken_.store(false, std::memory_order_release);
    if (auto socket = socket_.close()) {
      std::error_code ignored;
      socket->close(ignored);
    }
  }
  wake_all();
}

rt::Task<UdpSocket::Hold> UdpSocket::poll_read_socket(std::shared_lock<std::shared_mutex>& hold,
                                                      rt::Notify& wakers) {
  hold = std::shared_lock(socket_mutex_, std::try_to_lock);
  if (hold.owns_lock()) co_return Hold::taken;
  // A rebind holds the lock. Take the attempt count before trying again: an attempt that
  // ends between the two tries is then either seen by the second try or wakes the wait.
  auto seen = wakers.generation();
  if (hold.try_lock()) co_return Hold::taken;
  ++parked_;
  auto ec = co_await wakers.wait_changed(seen);
  --parked_;
  co_return ec ? Hold::cancelled : Hold::retry;
}

rt::Task<std::optional<Result<UdpSocket::Acquired>>> UdpSocket::acquire(rt::Notify& wakers) {
  // Asked on every pass: a cancellation that came while the caller's wake-up was already
  // queued reached no pending wait, and the next wait would never end.
  if (co_await rt::cancelled()) co_return std::unexpected(IoError::cancelled());
  if (auto rebound = maybe_rebind(); !rebound) co_return std::unexpected(rebound.error());
  Acquired acquired;
  auto taken = co_await poll_read_socket(acquired.hold, wakers);
  if (taken == Hold::cancelled) co_return std::unexpected(IoError::cancelled());
  if (taken == Hold::retry) co_return std::nullopt;
  auto connected = socket_.try_get_connected();
  if (!connected) co_return std::unexpected(connected.error());
  acquired.connected = *connected;
  co_return std::move(acquired);
}

rt::Task<std::pair<UdpSocket::Readiness, std::error_code>> UdpSocket::wait_ready(
    asio::socket_base::wait_type type, std::uint64_t generation) {
  // The caller's cancellation reaches the socket's wait through `inner`, under a read
  // hold and only while the socket is still the one waited on: a rebind may destroy it
  // at any moment.
  asio::cancellation_signal inner;
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  auto [ec] = co_await asio::async_initiate<decltype(rt::nothrow), void(std::error_code)>(
      [this, type, generation, &inner](auto handler) {
        auto outer_slot = asio::get_associated_cancellation_slot(handler);
        std::shared_lock hold(socket_mutex_, std::try_to_lock);
        auto* connected =
            hold.owns_lock() && generation_ == generation ? socket_.connected() : nullptr;
        if (!connected) {
          auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(make_error_code(asio::error::try_again));
          });
          return;
        }
        if (outer_slot.is_connected()) {
          outer_slot.assign([this, generation, &inner](asio::cancellation_type kind) {
            std::shared_lock hold(socket_mutex_);
            if (generation_ == generation) inner.emit(kind);
          });
        }
        connected->socket.async_wait(
            type, asio::bind_cancellation_slot(inner.slot(), std::move(handler)));
      },
      rt::nothrow);
  if (outer.is_connected()) outer.clear();
  if (!ec) co_return std::pair{Readiness::ready, ec};
  if (ec == asio::error::try_again) co_return std::pair{Readiness::replaced, ec};
  if (ec == asio::error::operation_aborted) {
    if (co_await rt::cancelled()) co_return std::pair{Readiness::cancelled, ec};
    co_return std::pair{Readiness::replaced, ec};  // closed under the wait by a rebind
  }
  co_return std::pair{Readiness::failed, ec};
}

bool UdpSocket::handle_read_error(ErrorPath path, const IoError& error) {
  switch (error_policy(path, error.kind)) {
    case ErrorResponse::rebind:
      is_broken_.store(true, std::memory_order_release);
      return true;
    case ErrorResponse::absorb:
      return true;
    default:
      return false;
  }
}

bool UdpSocket::handle_write_error(const IoError& error) {
  if (error_policy(ErrorPath::write_readiness, error.kind) != ErrorResponse::rebind) return false;
  is_broken_.store(true, std::memory_order_release);
  return true;
}

namespace {

void trace_received(std::span<const RecvMeta> meta, std::size_t count) {
  auto& log = quorvel::log::logger("veyra::udp");
  if (!log.enabled(quorvel::log::Level::trace)) return;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& m = meta[i];
    log.trace("UDP recv src={} len={} count={} dst={}", quorvel::text::endpoint_text(m.addr), m.len,
              m.stride ? m.len / m.stride : 0, m.dst_ip ? m.dst_ip->to_string() : std::string());
  }
}

}  // namespace

rt::Task<Result<std::size_t>> UdpSocket::recv_quic(std::span<const std::span<std::uint8_t>> buffers,
                                                   std::span<RecvMeta> meta) {
  for (;;) {
    auto acquired = co_await acquire(recv_waker_);
    if (!acquired) continue;
    if (!*acquired) co_return std::unexpected(acquired->error());
    // From here to the unlock nothing suspends: the hold never crosses a wait.
    auto& [hold, connected] = **acquired;
    auto filled = connected->state.recv(connected->socket.native_handle(), buffers, meta);
    auto generation = generation_;
    hold.unlock();
    if (filled) {
      trace_received(meta, *filled);
      co_return *filled;
    }
    auto error = IoError::from_system(filled.error());
    if (error.kind == ErrorKind::would_block) {
      auto [readiness, ec] = co_await wait_ready(asio::socket_base::wait_read, generation);
      if (readiness == Readiness::cancelled) co_return std::unexpected(IoError::cancelled());
      if (readiness == Readiness::failed &&
          !handle_read_error(ErrorPath::read_readiness, IoError::from_system(ec))) {
        co_return std::unexpected(IoError::from_system(ec));
      }
      continue;
    }
    if (!handle_read_error(ErrorPath::receive, error)) co_return std::unexpected(error);
  }
}

rt::Task<Result<>> UdpSocket::writable() {
  for (;;) {
    auto acquired = co_await acquire(send_waker_);
    if (!acquired) continue;
    if (!*acquired) co_return std::unexpected(acquired->error());
    auto generation = generation_;
    (*acquired)->hold.unlock();
    auto [readiness, ec] = co_await wait_ready(asio::socket_base::wait_write, generation);
    if (readiness == Readiness::ready) co_return Result<>{};
    if (readiness == Readiness::cancelled) co_return std::unexpected(IoError::cancelled());
    if (readiness == Readiness::failed && !handle_write_error(IoError::from_system(ec))) {
      co_return std::unexpected(IoError::from_system(ec));
    }
  }
}

std::optional<Result<bool>> UdpSocket::send_locked(SocketState::Connected& connected,
                                                   const Transmit& transmit) {
  auto sent = connected.state.send(connected.socket.native_handle(), transmit);
  if (sent) return Result<bool>(true);
  auto error = IoError::from_system(sent.error());
  switch (error_policy(ErrorPath::send, error.kind)) {
    case ErrorResponse::wait_writable:
      return Result<bool>(false);
    case ErrorResponse::rebind:
      is_broken_.store(true, std::memory_order_release);
      return std::nullopt;
    default:
      return Result<bool>(std::unexpected(error));
  }
}

Result<bool> UdpSocket::try_send(const Transmit& transmit) {
  // A second abort right after a fresh rebind would be the kernel's doing, not ours:
  // give up after a few rounds rather than spin.
  for (int round = 0; round < 3; ++round) {
    if (auto rebound = maybe_rebind(); !rebound) return std::unexpected(rebound.error());
    std::shared_lock hold(socket_mutex_, std::try_to_lock);
    if (!hold.owns_lock()) return false;
    auto connected = socket_.try_get_connected();
    if (!connected) return std::unexpected(connected.error());
    if (auto outcome = send_locked(**connected, transmit)) return *outcome;
  }
  return false;
}

rt::Task<Result<>> UdpSender::send(const Transmit& transmit) {
  for (;;) {
    if (wait_writable_) {
      // Waited outside any hold: the wait begins with its own cancellation and rebind checks.
      auto ready = co_await socket_->writable();
      if (!ready) co_return std::unexpected(ready.error());
      wait_writable_ = false;
    }
    auto acquired = co_await socket_->acquire(socket_->send_waker_);
    if (!acquired) continue;
    if (!*acquired) co_return std::unexpected(acquired->error());
    auto& [hold, connected] = **acquired;
    auto outcome = socket_->send_locked(*connected, transmit);
    hold.unlock();
    if (!outcome) continue;
    if (!*outcome) co_return std::unexpected(outcome->error());
    if (**outcome) co_return Result<>{};
    wait_writable_ = true;
  }
}

std::size_t UdpSocket::max_gso_segments() {
  std::shared_lock hold(socket_mutex_);
  return socket_.max_gso_segments();
}

std::size_t UdpSocket::gro_segments() {
  std::shared_lock hold(socket_mutex_);
  return socket_.gro_segments();
}

bool UdpSocket::may_fragment() {
  std::shared_lock hold(socket_mutex_);
  return socket_.may_fragment();
}

std::string UdpSocket::debug_string() {
  std::shared_lock hold(socket_mutex_);
  return fmt::format(
      "UdpSocket {{ socket: {}, recv_waker: Notify, send_waker: Notify, is_broken: {} }}",
      socket_.debug_string(), is_broken());
}

}  // namespace veyra::udp
