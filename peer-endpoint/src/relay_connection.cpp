/*
 * Carries one attempt at a relay from the name lookup to the loss of the connection. establish()
 * must succeed before serve(), which runs reader, writer and keeper side by side until one of them
 * ends. Arriving bytes pass from the socket through tls_ into session_, with this object given to
 * it as the receiver of datagrams; frames leave the shared State's queue through tls_ and flush().
 * The three loops share tls_ and the two activity times without a lock, so they must not run in
 * parallel.
 */
#include "relay_connection.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include <fmt/ostream.h>

#include "quorvel/log/log.hpp"
#include "quorvel/rt/timeout.hpp"
#include "relay_dial.hpp"

namespace quorvel::peer::detail {
namespace {

using tcp = asio::ip::tcp;

log::Logger& logger() {
  return log::logger("quorvel::peer::relay");
}

}  // namespace

RelayConnection::RelayConnection(RelayClient::State& state)
    : s_(state), socket_(state.executor), session_(state.settings.key) {}

rt::Task<std::optional<Failure>> RelayConnection::establish() {
  auto addresses = co_await resolve();
  if (!addresses) co_return addresses.error();
  auto connected =
      co_await connect_first(s_.executor, s_.settings.clock, std::move(*addresses), step_);
  if (!connected) {
    auto& failed = connected.error();
    // When each address refused, the failure is definite and carries a cause, so a dial waiting on
    // the status gives up; other connect failures may pass.
    if (failed.all_refused) {
      co_return Failure{EndpointError::relay_unreachable(),
                        fmt::format("{} ({})", kNothingListens, failed.addresses),
                        std::string(kNothingListens), FailureKind::definite};
    }
    co_return Failure{EndpointError::relay_unreachable(),
                      fmt::format("TCP connect: {}", failed.addresses)};
  }
  socket_ = std::move(*connected);
  asio::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);

  auto tls = make_relay_tls(*s_.target, s_.settings.config.ca_file);
  if (!tls) co_return Failure{tls.error(), ""};
  tls_ = std::move(*tls);
  step_ = "in the TLS handshake";
  for (;;) {
    auto step = tls_->handshake();
    // Written out before the step is judged: the step that completes or fails the handshake may
    // itself have left bytes for the relay.
    if (auto flushed = co_await flush(); flushed) co_return flushed;
    if (step == TlsStep::done) break;
    if (step == TlsStep::failed) {
      if (tls_->certificate_rejected()) {
        co_return Failure{EndpointError::relay_certificate_rejected(),
                          fmt::format("TLS: {}", tls_->error()),
                          std::string(kCertificateNotTrusted)};
      }
      co_return Failure{EndpointError::relay_unreachable(), fmt::format("TLS: {}", tls_->error())};
    }
    if (auto read = co_await read_cipher(); read) co_return read;
  }
  auto binding = tls_->channel_binding();
  // A channel binding is a value tied to this very TLS connection. The session gets it before the
  // upgrade request goes out, and without one the attempt ends instead of registering unbound.
  if (!binding) co_return Failure{EndpointError::relay_unreachable(), "TLS: no channel binding"};
  session_.bind_to(*binding);

  step_ = "waiting for the relay's registration";
  auto request =
      RelaySession::upgrade_request(s_.target->host_header, s_.settings.config.auth_token);
  if (!request)
    co_return Failure{EndpointError::relay_unauthorized(), "an access key that cannot be sent"};
  if (auto sent = co_await send_plain(
          {reinterpret_cast<const std::uint8_t*>(request->data()), request->size()}))
    co_return sent;
  while (!session_.registered()) {
    if (auto read = co_await read_cipher(); read) co_return read;
    if (auto taken = take_plain(); taken) co_return taken;
    std::vector<std::uint8_t> reply;
    session_.take_output(reply);
    if (!reply.empty()) {
      if (auto sent = co_await send_plain(reply)) co_return sent;
    }
  }
  co_return std::nullopt;
}

// Serves the registered connection until it is lost.
rt::Task<Failure> RelayConnection::serve() {
  using namespace asio::experimental::awaitable_operators;
  last_heard_ = last_sent_ = s_.settings.clock.now();
  // The first of the three to end decides the loss and the others are cancelled. All give a
  // Failure, so the visit takes whichever alternative is set.
  auto ended = co_await (reader() || writer() || keeper());
  co_return std::visit([](Failure& f) { return std::move(f); }, ended);
}

void RelayConnection::datagram(const PublicKey& from, std::span<const std::uint8_t> bytes) {
  if (s_.settings.on_datagram) s_.settings.on_datagram(from, bytes);
}
void RelayConnection::peer_gone(const PublicKey& key) {
  logger().trace("relay {}: peer {} is not there", url(), key.to_text());
  // status_now() returns a copy, so the state's mutex is free while the sink runs and it may call
  // send() on this client.
  if (s_.settings.on_peer_gone) s_.settings.on_peer_gone(key, s_.status_now().registrations);
}

rt::Task<std::expected<std::vector<tcp::endpoint>, Failure>> RelayConnection::resolve() {
  using namespace asio::experimental::awaitable_operators;
  const auto& target = *s_.target;
  if (target.ip) co_return std::vector<tcp::endpoint>{tcp::endpoint(*target.ip, target.port)};
  step_ = fmt::format("resolving {}", target.host);
  // Both families at once: each may take the system's limit and then the fallback's, and
  // two of them one after the other would outlast the set-up limit.
  auto resolver = s_.settings.resolver;
  auto v4_lookup = resolver->lookup_ipv4(target.host);
  auto v6_lookup = resolver->lookup_ipv6(target.host);
  // A failed lookup comes back as a value, not an exception, so it does not cancel the other one,
  // and a single family's addresses are enough to go on.
  auto [v4, v6] = co_await (std::move(v4_lookup) && std::move(v6_lookup));
  std::vector<tcp::endpoint> v4_out, v6_out;
  std::string problem;
  if (v4) {
    for (const auto& ip : *v4) v4_out.emplace_back(ip, target.port);
  } else {
    problem = fmt::format("IPv4: {}", v4.error().message);
  }
  if (v6) {
    for (const auto& ip : *v6) v6_out.emplace_back(ip, target.port);
  } else {
    problem += fmt::format("{}IPv6: {}", problem.empty() ? "" : ", ", v6.error().message);
  }
  auto out = attempt_order(v6_out, v4_out);
  if (out.empty()) {
    if (problem.empty()) problem = "no address";
    co_return std::unexpected(
        Failure{EndpointError::relay_unreachable(), fmt::format("{}: {}", step_, problem)});
  }
  // One family failing is no failure, but it may explain one later.
  if (!problem.empty()) setback_ = fmt::format("{}: {}", step_, problem);
  co_return out;
}

std::string RelayConnection::progress() const {
  // Tells attempt() where the time ran out. With an earlier IPv6 lookup failure it reads like "in
  // the TLS handshake, after resolving HOST: IPv6: MESSAGE".
  if (setback_.empty()) return step_;
  return fmt::format("{}, after {}", step_, setback_);
}

// Writes what TLS produced.
rt::Task<std::optional<Failure>> RelayConnection::flush() {
  // One buffer serves every flush and must stay untouched until its write completes, so two
  // flushes may not overlap. Set-up flushes one after the other, and in serve() only the writer
  // flushes; the reader and the keeper wake it instead.
  cipher_out_.clear();
  tls_->take_output(cipher_out_);
  if (cipher_out_.empty()) co_return std::nullopt;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(cipher_out_), rt::nothrow);
  if (ec)
    co_return Failure{EndpointError::relay_connection_lost(),
                      fmt::format("write: {}", ec.message())};
  last_sent_ = s_.settings.clock.now();
  co_return std::nullopt;
}

rt::Task<std::optional<Failure>> RelayConnection::send_plain(std::span<const std::uint8_t> bytes) {
  if (tls_->send(bytes) != TlsStep::done)
    co_return Failure{EndpointError::relay_connection_lost(),
                      fmt::format("TLS: {}", tls_->error())};
  co_return co_await flush();
}

// Reads what the relay sent into TLS.
rt::Task<std::optional<Failure>> RelayConnection::read_cipher() {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), rt::nothrow);
  if (ec) {
    auto error = session_.registered() ? EndpointError::relay_connection_lost()
                                       : EndpointError::relay_unreachable();
    co_return Failure{error,
                      ec == asio::error::eof ? "the relay closed the connection" : ec.message()};
  }
  // Bytes of any kind put off the keeper's idle limit, even a part of a TLS record that yields no
  // plaintext yet.
  last_heard_ = s_.settings.clock.now();
  tls_->feed(std::span(buffer_.data(), n));
  co_return std::nullopt;
}

// Decrypts what arrived and hands it to the session.
std::optional<Failure> RelayConnection::take_plain() {
  plain_in_.clear();
  auto step = tls_->receive(plain_in_);
  // Fed before the step is judged: plaintext that arrived together with the end of the session may
  // hold the relay's answer, which says more than "closed".
  if (!plain_in_.empty()) {
    if (auto fed = session_.feed(plain_in_, *this); !fed) {
      // The relay's own "no" (an answer other than 101, a Refused) is definite.
      const auto kind = session_.answered() ? FailureKind::definite : FailureKind::may_pass;
      return Failure{fed.error(), session_.detail(),
                     kind == FailureKind::definite ? session_.detail() : std::string(), kind};
    }
  }
  if (step == TlsStep::closed)
    return Failure{lost_or_unreachable(), "the relay closed the session"};
  if (step == TlsStep::failed)
    return Failure{lost_or_unreachable(), fmt::format("TLS: {}", tls_->error())};
  return std::nullopt;
}

EndpointError RelayConnection::lost_or_unreachable() const {
  return session_.registered() ? EndpointError::relay_connection_lost()
                               : EndpointError::relay_unreachable();
}

rt::Task<Failure> RelayConnection::reader() {
  for (;;) {
    if (auto read = co_await read_cipher(); read) co_return std::move(*read);
    if (auto taken = take_plain(); taken) co_return std::move(*taken);
    // TLS may answer by itself (a key update): the writer sends it.
    if (tls_->has_output()) s_.wake.notify_all();
  }
}

rt::Task<Failure> RelayConnection::writer() {
  std::vector<std::uint8_t> frames;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s_.mutex);
      // Cleared before the swap, or the frames already sent would go back into the queue. The swap
      // also hands this buffer over for new frames to fill.
      frames.clear();
      frames.swap(s_.outgoing);
      if (frames.empty()) {
        // Cleared under the lock that found the queue empty, together with reading the generation.
        // A send() after that notifies again, and if it does so before the wait below begins, the
        // generation has passed `seen` and the wait ends at once.
        s_.wake_pending = false;
        seen = s_.wake.generation();
      }
    }
    if (frames.empty() && !tls_->has_output()) {
      if (auto ec = co_await s_.wake.wait_changed(seen))
        co_return Failure{EndpointError::relay_connection_lost(), "stopped"};
      continue;
    }
    if (!frames.empty() && tls_->send(frames) != TlsStep::done)
      co_return Failure{EndpointError::relay_connection_lost(),
                        fmt::format("TLS: {}", tls_->error())};
    if (auto flushed = co_await flush(); flushed) co_return std::move(*flushed);
  }
}

// KeepAlive after a quiet spell of our own; the connection is given up when the relay
// stays silent.
rt::Task<Failure> RelayConnection::keeper() {
  auto& clock = s_.settings.clock;
  for (;;) {
    auto now = clock.now();
    if (now - last_heard_ >= relay::kClientIdleTimeout)
      co_return Failure{EndpointError::relay_connection_lost(), "nothing heard from the relay"};
    if (now - last_sent_ >= relay::kKeepAliveInterval) {
      s_.queue_keep_alive();
      // Moved on when the frame is queued, not when it is written: otherwise the deadline below
      // would already have passed, and the loop would queue one KeepAlive after another until the
      // writer's flush completes.
      last_sent_ = now;
    }
    // Sleeps to the nearer of the two deadlines. Traffic meanwhile may have moved both, so waking
    // proves nothing and the loop compares the times again.
    co_await clock.sleep_until(
        std::min(last_heard_ + relay::kClientIdleTimeout, last_sent_ + relay::kKeepAliveInterval));
    if (co_await rt::cancelled())
      co_return Failure{EndpointError::relay_connection_lost(), "stopped"};
  }
}

}  // namespace quorvel::peer::detail
