#include "connection.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "escaped.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/relay/challenge.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/text/ip_endpoint.hpp"
#include "server.hpp"

namespace quorvel::relay_server {

namespace {

using quorvel::rt::nothrow;
using namespace asio::experimental::awaitable_operators;
using Never = asio::steady_timer::time_point;

auto& log() {
  return quorvel::log::logger("quorvel_relay");
}

// Plaintext moved into TLS per write, so one busy client cannot hold a huge buffer.
constexpr std::size_t kWriteBatchBytes = 256 * 1024;
constexpr std::size_t kReadBytes = 16 * 1024;
// A closing connection gets this long to send its last answer.
constexpr auto kFlushLimit = std::chrono::seconds(2);
// How often the watchdog looks at a registered client's queue.
constexpr auto kWatchTick = std::chrono::seconds(1);

std::string key_text(const relay::PublicKey& key) {
  std::string text;
  text.reserve(key.size() * 2);
  for (const auto byte : key) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Connection::Connection(Server& server, asio::ip::tcp::socket socket,
                       PendingConnections::Slot pending)
    : server_(server),
      clock_(server.clock()),
      strand_(asio::make_strand(socket.get_executor())),
      socket_(std::move(socket)),
      pending_(std::move(pending)),
      accepted_at_(clock_.now()),
      last_heard_(accepted_at_),
      last_sent_(accepted_at_),
      router_(server.registry(), server.options().rate_bytes_per_second, accepted_at_),
      wake_(strand_, Never::max()),
      watch_(strand_, Never::max()),
      queue_(relay::kMaxQueueBytes) {
  asio::error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  peer_address_ = ec ? std::string("?") : text::endpoint_text(remote);
  if (!ec) peer_ip_ = remote.address();
}

void Connection::start() {
  auto self = shared_from_this();
  // Ended from the listener when a newcomer needs this connection's room.
  pending_.on_ended_for_room([weak = weak_from_this()] {
    if (auto connection = weak.lock()) connection->close("made room for a newcomer");
  });
  tasks_running_ = 3;
  const auto ended = [self](std::exception_ptr error) {
    log_escaped("connection", error);
    self->task_ended();
  };
  asio::co_spawn(strand_, read_loop(), ended);
  asio::co_spawn(strand_, write_loop(), ended);
  asio::co_spawn(strand_, watch_loop(), ended);
}

std::string Connection::describe() const {
  return key_ ? fmt::format("client {}", key_text(*key_))
              : fmt::format("connection from {}", peer_address_);
}

void Connection::task_ended() {
  // Completion handlers run on the strand, so the count needs no lock.
  if (--tasks_running_ > 0) return;
  close_on_strand("ended");
  server_.forget(this);
}

bool Connection::deliver(relay::Bytes frame) {
  if (closing_.load(std::memory_order_relaxed)) return false;
  {
    std::lock_guard lock(queue_mutex_);
    if (!queue_.push(std::move(frame), clock_.now())) return false;
  }
  // Deferred, not posted: a sender's reader queues its whole read before this runs, after
  // the reader's turn and on the same thread, so relaying a read costs no wake-up of
  // another thread, and the frames go out in one write.
  if (!wake_posted_.exchange(true)) {
    asio::defer(strand_, [self = shared_from_this()] {
      self->wake_posted_ = false;
      self->write_now();
    });
  }
  return true;
}

void Connection::write_now() {
  if (!writer_parked_ || socket_shut_) return;
  take_output();
  if (out_.empty()) return;
  last_sent_ = clock_.now();
  asio::error_code ec;
  const auto written = socket_.write_some(asio::buffer(out_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    close_on_strand("the connection broke");
    return;
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(ec ? 0 : written));
  // One batch per turn, so a reader that keeps up cannot hold the strand: the writer sends
  // the rest, what the socket did not take and what is still queued (else it would wait for
  // the next datagram, or the watchdog's keep-alive).
  bool queued;
  {
    std::lock_guard lock(queue_mutex_);
    queued = !queue_.empty();
  }
  if (!out_.empty() || queued) wake_writer();
}

void Connection::close(std::string reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)]() mutable {
    self->close_on_strand(std::move(reason));
  });
}

void Connection::wake_writer() {
  wake_.cancel();
}

void Connection::wake_watchdog() {
  // A timer set in the past also ends a wait that has not begun yet.
  watch_.expires_at(Never::min());
}

void Connection::shut_socket() {
  if (socket_shut_) return;
  socket_shut_ = true;
  asio::error_code ec;
  // Bytes left unread make the kernel answer the close with a reset, which can cost the
  // client the last answer still on its way to it: read what has arrived first.
  std::uint8_t unread[4096];
  while (!ec && socket_.available(ec) > 0) socket_.read_some(asio::buffer(unread), ec);
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  wake_.cancel();
  wake_watchdog();
}

void Connection::end_session(std::string_view reason) {
  if (session_ended_) return;
  session_ended_ = true;
  closing_ = true;
  closing_since_ = clock_.now();
  wake_watchdog();
  if (key_) server_.registry().remove(*key_, this);
  if (admitted_) server_.release_client(peer_ip_);
  if (phase_ == Phase::registered) {
    std::uint64_t dropped;
    {
      std::lock_guard lock(queue_mutex_);
      dropped = queue_.dropped();
    }
    log().info("{} closed: {} ({} datagrams dropped on a full queue, {} over the rate)", describe(),
               reason, dropped, dropped_over_rate_);
  } else {
    log().debug("{} closed: {}", describe(), reason);
  }
}

void Connection::close_on_strand(std::string_view reason) {
  end_session(reason);
  shut_socket();
}

void Connection::finish(std::string_view reason) {
  if (session_ended_) return;
  end_session(reason);
  // The writer sends what is left, the close alert last, then shuts the socket; the
  // watchdog gives it kFlushLimit.
  if (tls_ && phase_ != Phase::handshake) tls_->close();
  wake_writer();
}

void Connection::send_now(std::string_view plaintext) {
  if (tls_->send(bytes_of(plaintext)) != TlsStatus::done) {
    close_on_strand(fmt::format("TLS error: {}", tls_->error()));
    return;
  }
  wake_writer();
}

asio::awaitable<void> Connection::read_loop() {
  // A connection that never speaks gets neither a read buffer nor a TLS session.
  auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, nothrow);
  if (waited || socket_shut_ || session_ended_) {
    close_on_strand("the connection broke");
    co_return;
  }
  auto tls = TlsSession::server(server_.credentials());
  if (!tls) {
    log().warn("cannot start a TLS session: {}", tls.error());
    close_on_strand("no TLS session");
    co_return;
  }
  tls_ = std::move(*tls);
  std::vector<std::uint8_t> buffer(kReadBytes);
  std::vector<std::uint8_t> plaintext;
  while (!socket_shut_ && !session_ended_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), nothrow);
    if (ec) {
      close_on_strand(ec == asio::error::eof ? "the client closed the connection"
                                             : "the connection broke");
      break;
    }
    if (session_ended_) break;
    last_heard_ = clock_.now();
    tls_->feed(std::span(buffer.data(), n));
    if (phase_ == Phase::handshake) {
      const auto status = tls_->handshake();
      if (status == TlsStatus::need_more) {
        wake_writer();
        continue;
      }
      if (status != TlsStatus::done) {
        wake_writer();  // the alert, if GnuTLS wrote one
        log().debug("TLS handshake with {} failed: {}", peer_address_, tls_->error());
        finish("TLS handshake failed");
        break;
      }
      phase_ = Phase::upgrade;
      wake_writer();
    }
    plaintext.clear();
    const auto status = tls_->receive(plaintext);
    handle_plaintext(plaintext);
    if (session_ended_) break;
    if (status == TlsStatus::closed) {
      finish("the client closed the connection");
      break;
    }
    if (status == TlsStatus::failed) {
      close_on_strand(fmt::format("TLS error: {}", tls_->error()));
      break;
    }
  }
}

void Connection::handle_plaintext(std::vector<std::uint8_t>& plaintext) {
  if (plaintext.empty()) return;
  if (phase_ == Phase::upgrade) {
    upgrade_bytes_.append(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    handle_upgrade(upgrade_bytes_);
    return;
  }
  decoder_.feed(plaintext);
  while (!session_ended_) {
    auto frame = decoder_.next();
    if (!frame) {
      close_on_strand(fmt::format("protocol error: {}", relay::describe(frame.error())));
      return;
    }
    if (!*frame) return;
    handle_frame(**frame);
  }
}

void Connection::handle_upgrade(std::string_view bytes) {
  const auto read = relay::read_upgrade_request(bytes);
  if (std::holds_alternative<relay::NeedMore>(read)) return;
  const auto refuse = [&](relay::Answer answer) {
    // The report sums refusals per source: an attack refused thousands of times a second
    // must not flood the log.
    using quorvel::log::Level;
    const auto level =
        server_.refused_upgrades().add(peer_ip_, answer) ? Level::info : Level::debug;
    log().write(level, "refused the upgrade of {}: {} {}", peer_address_, static_cast<int>(answer),
                relay::reason_phrase(answer));
    send_now(relay::answer_text(answer));
    finish("upgrade refused");
  };
  if (const auto* answer = std::get_if<relay::Answer>(&read)) return refuse(*answer);
  const auto& request = std::get<relay::UpgradeRequest>(read);
  if (!server_.access_keys().admits(request.token)) return refuse(relay::Answer::unauthorized);
  if (!server_.admit_client(peer_ip_)) return refuse(relay::Answer::service_unavailable);
  admitted_ = true;
  pending_.release();
  upgrade_bytes_.clear();
  upgrade_bytes_.shrink_to_fit();
  send_now(relay::answer_text(relay::Answer::switching_protocols));
  challenge_ = relay::random_challenge();
  phase_ = Phase::client_auth;
  auth_deadline_ = clock_.now() + relay::kClientAuthTimeout;
  deliver(relay::encode_challenge(challenge_));
  wake_watchdog();
}

void Connection::handle_frame(const relay::Frame& frame) {
  const auto relay_phase = phase_ == Phase::registered ? relay::RelayPhase::registered
                                                       : relay::RelayPhase::awaiting_client_auth;
  if (!relay::relay_takes(relay_phase, frame.type)) {
    close_on_strand(fmt::format("protocol error: {} {}", relay::frame_type_name(frame.type),
                                relay::describe(relay::FrameError::out_of_phase)));
    return;
  }
  switch (frame.type) {
    case relay::FrameType::client_auth:
      return handle_client_auth(frame);
    case relay::FrameType::send_datagram:
      return handle_send_datagram(frame);
    case relay::FrameType::keep_alive:
      if (!relay::read_empty(frame.payload)) {
        close_on_strand("protocol error: KeepAlive with a payload");
      }
      return;
    default:
      return;
  }
}

void Connection::handle_client_auth(const relay::Frame& frame) {
  const auto refuse = [&](std::string_view reason) {
    const auto refused = relay::encode_refused(reason);
    send_now({reinterpret_cast<const char*>(refused.data()), refused.size()});
    finish(fmt::format("refused: {}", reason));
  };
  const auto auth = relay::read_client_auth(frame.payload);
  if (!auth) return refuse("wrong length");
  const auto binding = tls_->channel_binding();
  if (!binding || !relay::verify_client_auth(*auth, challenge_, *binding)) {
    return refuse("bad signature");
  }
  key_ = auth->key;
  phase_ = Phase::registered;
  // Accepted is queued before the key is findable, so it precedes every datagram.
  deliver(relay::encode_accepted());
  server_.registry().put(*key_, shared_from_this());
  wake_watchdog();
  log().info("{} registered from {}", describe(), peer_address_);
}

void Connection::handle_send_datagram(const relay::Frame& frame) {
  const auto datagram = relay::read_datagram(frame.payload);
  if (!datagram) {
    close_on_strand("protocol error: SendDatagram without a datagram");
    return;
  }
  auto& counters = server_.counters();
  switch (router_.route(*key_, *this, *datagram, clock_.now())) {
    case Routed::relayed:
      counters.datagrams_relayed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Routed::over_rate:
      ++dropped_over_rate_;
      counters.dropped_over_rate.fetch_add(1, std::memory_order_relaxed);
      return;
    case Routed::queue_full:
      counters.dropped_queue_full.fetch_add(1, std::memory_order_relaxed);
      return;
    case Routed::peer_gone:
    case Routed::peer_gone_quiet:
      return;
  }
}

void Connection::take_output() {
  if (!out_.empty()) return;
  if (tls_) tls_->take_output(out_);
  if (!out_.empty() || session_ended_ || phase_ == Phase::handshake || phase_ == Phase::upgrade)
    return;
  plaintext_.clear();
  {
    std::lock_guard lock(queue_mutex_);
    while (plaintext_.size() < kWriteBatchBytes) {
      auto frame = queue_.pop();
      if (!frame) break;
      plaintext_.insert(plaintext_.end(), frame->begin(), frame->end());
    }
  }
  // The watchdog wakes the writer when a keep-alive is due.
  if (plaintext_.empty() && phase_ == Phase::registered &&
      clock_.now() - last_sent_ >= relay::kKeepAliveInterval) {
    plaintext_ = relay::encode_keep_alive();
  }
  if (plaintext_.empty()) return;
  if (tls_->send(plaintext_) != TlsStatus::done) {
    close_on_strand(fmt::format("TLS error: {}", tls_->error()));
    return;
  }
  tls_->take_output(out_);
}

asio::awaitable<void> Connection::write_loop() {
  // Sync writes from write_now() must not wait for the socket.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
  while (!socket_shut_) {
    take_output();
    if (socket_shut_) break;
    if (out_.empty()) {
      if (session_ended_) {
        shut_socket();
        break;
      }
      writer_parked_ = true;
      co_await wake_.async_wait(nothrow);
      writer_parked_ = false;
      continue;
    }
    // Counted from the start of the write: the client may have it before the write's
    // completion comes back.
    last_sent_ = clock_.now();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), nothrow);
    out_.clear();
    if (ec) {
      close_on_strand("the connection broke");
      break;
    }
  }
}

asio::awaitable<void> Connection::watch_loop() {
  while (!socket_shut_) {
    // From here on a wake ends the coming wait at once, even before it begins.
    watch_.expires_at(Never::max());
    const auto now = clock_.now();
    rt::Clock::time_point deadline;
    if (closing_since_) {
      if (now - *closing_since_ >= kFlushLimit) {
        shut_socket();
        break;
      }
      deadline = *closing_since_ + kFlushLimit;
    } else if (phase_ == Phase::handshake || phase_ == Phase::upgrade) {
      deadline = accepted_at_ + relay::kUpgradeTimeout;
      if (now >= deadline) {
        if (phase_ == Phase::upgrade) {
          send_now(relay::answer_text(relay::Answer::request_timeout));
          finish("no upgrade request within 5 s");
        } else {
          close_on_strand("no TLS handshake within 5 s");
        }
        continue;
      }
    } else if (phase_ == Phase::client_auth) {
      deadline = auth_deadline_;
      if (now >= deadline) {
        const auto refused = relay::encode_refused("timeout");
        send_now({reinterpret_cast<const char*>(refused.data()), refused.size()});
        finish("refused: no ClientAuth within 5 s");
        continue;
      }
    } else {
      if (now - last_heard_ >= relay::kRelayIdleTimeout) {
        server_.counters().clients_dropped.fetch_add(1, std::memory_order_relaxed);
        close_on_strand("nothing heard for 60 s");
        break;
      }
      rt::Clock::duration full_for;
      {
        std::lock_guard lock(queue_mutex_);
        full_for = queue_.full_for(now);
      }
      if (full_for >= relay::kStalledQueueLimit) {
        server_.counters().clients_dropped.fetch_add(1, std::memory_order_relaxed);
        close_on_strand("its queue stayed full for 5 s");
        break;
      }
      auto keep_alive_at = last_sent_ + relay::kKeepAliveInterval;
      if (now >= keep_alive_at) {
        wake_writer();
        keep_alive_at = now + kWatchTick;  // a writer still busy is looked at again then
      }
      deadline =
          std::min({now + kWatchTick, keep_alive_at, last_heard_ + relay::kRelayIdleTimeout});
    }
    co_await (clock_.sleep_until(deadline) || watch_.async_wait(nothrow));
  }
}

}  // namespace quorvel::relay_server
