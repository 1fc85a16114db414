#include "relay_client.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "quorvel/log/log.hpp"
#include "quorvel/relay/frame.hpp"
#include "quorvel/rt/timeout.hpp"
#include "relay_session.hpp"
#include "relay_tls.hpp"
#include "relay_url.hpp"

namespace quorvel::peer::detail {
namespace {

using tcp = asio::ip::tcp;

log::Logger& logger() {
  return log::logger("quorvel::peer::relay");
}

// From the first TCP connect to the relay's Accepted.
constexpr auto setup_limit = std::chrono::seconds(10);
// A session that lasted this long was no flap: the next attempt starts from the first pause.
constexpr auto steady_session = std::chrono::seconds(5);
constexpr std::size_t read_bytes = 64 * 1024;

// An attempt's end, with what the logs should say beside the error.
struct Failure {
  EndpointError error;
  std::string detail;
};

}  // namespace

struct RelayClient::State {
  State(asio::any_io_executor io, Settings s)
      : executor(std::move(io)),
        settings(std::move(s)),
        target(parse_relay_url(settings.config.url)) {}

  asio::any_io_executor executor;
  Settings settings;
  std::optional<RelayTarget> target;

  mutable std::mutex mutex;
  RelayStatus status;
  // Frames for the writer, bounded by relay::kMaxQueueBytes.
  std::vector<std::uint8_t> outgoing;
  bool wake_pending = false;
  rt::Notify wake;
  // Raised by reconnect(): the attempt or pause under way ends and a new attempt begins.
  rt::Notify renewed;
  std::shared_ptr<rt::Notify> changed = std::make_shared<rt::Notify>();

  void queue_keep_alive() {
    {
      std::lock_guard lock(mutex);
      relay::append_frame(outgoing, relay::FrameType::keep_alive, {});
      wake_pending = true;
    }
    wake.notify_all();
  }

  RelayStatus status_now() const {
    std::lock_guard lock(mutex);
    return status;
  }

  void set_registered(bool registered, std::optional<Failure> failure) {
    {
      std::lock_guard lock(mutex);
      // A stopped client's task may still finish a registration before it hears of the stop.
      if (registered && status.stopped) return;
      status.registered = registered;
      if (registered) ++status.registrations;
      if (failure) status.last_error = failure->error;
      if (!registered) outgoing.clear();
    }
    changed->notify_all();
  }
};

namespace {

// One connection to the relay, from the TCP connect to its loss.
class Link : public RelaySession::Events {
 public:
  explicit Link(RelayClient::State& state)
      : s_(state), socket_(state.executor), session_(state.settings.key) {}

  rt::Task<std::optional<Failure>> establish() {
    auto addresses = co_await resolve();
    if (!addresses) co_return addresses.error();
    std::optional<Failure> failure;
    for (const auto& address : *addresses) {
      asio::error_code ignored;
      socket_.close(ignored);
      auto [ec] = co_await socket_.async_connect(address, rt::nothrow);
      if (!ec) {
        failure.reset();
        break;
      }
      failure =
          Failure{EndpointError::relay_unreachable(), fmt::format("TCP connect: {}", ec.message())};
    }
    if (failure) co_return failure;
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);

    auto tls = RelayTls::create(*s_.target, s_.settings.config.ca_file);
    if (!tls) co_return Failure{tls.error(), ""};
    tls_ = std::move(*tls);
    for (;;) {
      auto step = tls_->handshake();
      if (auto flushed = co_await flush(); flushed) co_return flushed;
      if (step == TlsStep::done) break;
      if (step == TlsStep::failed) {
        auto error = tls_->certificate_rejected() ? EndpointError::relay_certificate_rejected()
                                                  : EndpointError::relay_unreachable();
        co_return Failure{error, fmt::format("TLS: {}", tls_->error())};
      }
      if (auto read = co_await read_cipher(); read) co_return read;
    }
    auto binding = tls_->channel_binding();
    if (!binding) co_return Failure{EndpointError::relay_unreachable(), "TLS: no channel binding"};
    session_.bind_to(*binding);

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
  rt::Task<Failure> serve() {
    using namespace asio::experimental::awaitable_operators;
    last_heard_ = last_sent_ = s_.settings.clock.now();
    auto ended = co_await (reader() || writer() || keeper());
    co_return std::visit([](Failure& f) { return std::move(f); }, ended);
  }

  void registered() override { registered_ = true; }
  void datagram(const PublicKey& from, std::span<const std::uint8_t> bytes) override {
    if (s_.settings.on_datagram) s_.settings.on_datagram(from, bytes);
  }
  void peer_gone(const PublicKey& key) override {
    logger().trace("relay {}: peer {} is not there", url(), key.to_text());
    if (s_.settings.on_peer_gone) s_.settings.on_peer_gone(key, s_.status_now().registrations);
  }
  bool was_registered() const { return registered_; }

 private:
  const std::string& url() const { return s_.settings.config.url; }

  rt::Task<std::expected<std::vector<tcp::endpoint>, Failure>> resolve() {
    const auto& target = *s_.target;
    if (target.ip) co_return std::vector<tcp::endpoint>{tcp::endpoint(*target.ip, target.port)};
    std::vector<tcp::endpoint> out;
    auto resolver = s_.settings.resolver;
    std::string problem;
    if (auto v4 = co_await resolver->lookup_ipv4(target.host)) {
      for (const auto& ip : *v4) out.emplace_back(ip, target.port);
    } else {
      problem = v4.error().message;
    }
    if (auto v6 = co_await resolver->lookup_ipv6(target.host)) {
      for (const auto& ip : *v6) out.emplace_back(ip, target.port);
    } else if (problem.empty()) {
      problem = v6.error().message;
    }
    if (out.empty())
      co_return std::unexpected(
          Failure{EndpointError::relay_unreachable(), fmt::format("resolving: {}", problem)});
    co_return out;
  }

  // Writes what TLS produced.
  rt::Task<std::optional<Failure>> flush() {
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

  rt::Task<std::optional<Failure>> send_plain(std::span<const std::uint8_t> bytes) {
    if (tls_->send(bytes) != TlsStep::done)
      co_return Failure{EndpointError::relay_connection_lost(),
                        fmt::format("TLS: {}", tls_->error())};
    co_return co_await flush();
  }

  // Reads what the relay sent into TLS.
  rt::Task<std::optional<Failure>> read_cipher() {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer_), rt::nothrow);
    if (ec) {
      auto error = session_.registered() ? EndpointError::relay_connection_lost()
                                         : EndpointError::relay_unreachable();
      co_return Failure{error,
                        ec == asio::error::eof ? "the relay closed the connection" : ec.message()};
    }
    last_heard_ = s_.settings.clock.now();
    tls_->feed(std::span(buffer_.data(), n));
    co_return std::nullopt;
  }

  // Decrypts what arrived and hands it to the session.
  std::optional<Failure> take_plain() {
    plain_in_.clear();
    auto step = tls_->receive(plain_in_);
    if (!plain_in_.empty()) {
      if (auto fed = session_.feed(plain_in_, *this); !fed)
        return Failure{fed.error(), session_.detail()};
    }
    if (step == TlsStep::closed)
      return Failure{lost_or_unreachable(), "the relay closed the session"};
    if (step == TlsStep::failed)
      return Failure{lost_or_unreachable(), fmt::format("TLS: {}", tls_->error())};
    return std::nullopt;
  }

  EndpointError lost_or_unreachable() const {
    return session_.registered() ? EndpointError::relay_connection_lost()
                                 : EndpointError::relay_unreachable();
  }

  rt::Task<Failure> reader() {
    for (;;) {
      if (auto read = co_await read_cipher(); read) co_return std::move(*read);
      if (auto taken = take_plain(); taken) co_return std::move(*taken);
      // TLS may answer by itself (a key update): the writer sends it.
      if (tls_->has_output()) s_.wake.notify_all();
    }
  }

  rt::Task<Failure> writer() {
    std::vector<std::uint8_t> frames;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(s_.mutex);
        frames.clear();
        frames.swap(s_.outgoing);
        if (frames.empty()) {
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
  rt::Task<Failure> keeper() {
    auto& clock = s_.settings.clock;
    for (;;) {
      auto now = clock.now();
      if (now - last_heard_ >= relay::kClientIdleTimeout)
        co_return Failure{EndpointError::relay_connection_lost(), "nothing heard from the relay"};
      if (now - last_sent_ >= relay::kKeepAliveInterval) {
        s_.queue_keep_alive();
        last_sent_ = now;
      }
      co_await clock.sleep_until(std::min(last_heard_ + relay::kClientIdleTimeout,
                                          last_sent_ + relay::kKeepAliveInterval));
      if (co_await rt::cancelled())
        co_return Failure{EndpointError::relay_connection_lost(), "stopped"};
    }
  }

  RelayClient::State& s_;
  tcp::socket socket_;
  std::unique_ptr<RelayTls> tls_;
  RelaySession session_;
  bool registered_ = false;
  std::array<std::uint8_t, read_bytes> buffer_{};
  std::vector<std::uint8_t> cipher_out_;
  std::vector<std::uint8_t> plain_in_;
  rt::Clock::time_point last_heard_{};
  rt::Clock::time_point last_sent_{};
};

std::chrono::milliseconds with_jitter(std::chrono::milliseconds pause, rt::RandomSource& random) {
  std::array<std::uint8_t, 2> bytes{};
  random.fill(bytes);
  auto spread = pause.count() / 4 * (bytes[0] | (bytes[1] << 8)) / 65535;
  return pause + std::chrono::milliseconds(spread);
}

void log_failure(const std::string& url, const Failure& failure, bool repeated) {
  auto level = repeated ? log::Level::debug : log::Level::warn;
  if (failure.detail.empty())
    logger().write(level, "relay {}: {}", url, failure.error.message);
  else
    logger().write(level, "relay {}: {} ({})", url, failure.error.message, failure.detail);
}

// How one attempt ended.
struct AttemptEnd {
  Failure failure;
  bool was_registered = false;
};

// From the TCP connect to the loss of the registered connection.
rt::Task<AttemptEnd> attempt(RelayClient::State& s, Link& link) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto established = co_await rt::with_timeout(s.settings.clock, setup_limit, link.establish());
  if (co_await rt::cancelled())
    co_return AttemptEnd{Failure{EndpointError::relay_connection_lost(), "stopped"}};
  if (!established)
    co_return AttemptEnd{Failure{EndpointError::relay_unreachable(), "no registration in time"}};
  if (established->has_value()) co_return AttemptEnd{std::move(**established)};
  s.set_registered(true, std::nullopt);
  logger().info("relay {}: registered", s.settings.config.url);
  // g++ 12 frees the parts of a braced value made around a co_await twice: name it first.
  auto lost = co_await link.serve();
  co_return AttemptEnd{std::move(lost), true};
}

// Completes once reconnect() was called after the generation `seen` (or on cancellation).
rt::Task<> renewal(std::shared_ptr<RelayClient::State> s, std::uint64_t seen) {
  (void)co_await s->renewed.wait_changed(seen);
}

rt::Task<> run(std::shared_ptr<RelayClient::State> s) {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  // The client may be made under the endpoint's lock: step aside before any work.
  (void)co_await asio::post(co_await asio::this_coro::executor, rt::nothrow);
  auto& clock = s->settings.clock;
  const auto& url = s->settings.config.url;
  auto pause = s->settings.backoff.first;
  std::optional<ErrorCode> previous;
  for (;;) {
    if (co_await rt::cancelled()) co_return;
    // Taken before the attempt: a reconnect() during it or during the pause after it counts.
    const auto renewals = s->renewed.generation();
    AttemptEnd end{Failure{EndpointError::invalid_relay_url(), ""}};
    auto began = clock.now();
    if (s->target) {
      Link link(*s);
      auto outcome = co_await (attempt(*s, link) || renewal(s, renewals));
      if (co_await rt::cancelled()) co_return;
      if (outcome.index() == 1) {
        // Not the relay's failure: the next attempt starts now, pausing afresh if it fails.
        logger().info("relay {}: the network changed, connecting again", url);
        std::optional<Failure> lost;
        if (s->status_now().registered)
          lost = Failure{EndpointError::relay_connection_lost(), "the network changed"};
        s->set_registered(false, std::move(lost));
        pause = s->settings.backoff.first;
        previous.reset();
        continue;
      }
      end = std::get<0>(std::move(outcome));
    }
    if (end.was_registered) previous.reset();
    bool repeated = previous == end.failure.error.code;
    previous = end.failure.error.code;
    log_failure(url, end.failure, repeated);
    s->set_registered(false, end.failure);
    if (end.was_registered && clock.now() - began >= steady_session)
      pause = s->settings.backoff.first;
    auto paused =
        co_await (clock.sleep_for(with_jitter(pause, s->settings.random)) || renewal(s, renewals));
    if (co_await rt::cancelled()) co_return;
    if (paused.index() == 1) {
      pause = s->settings.backoff.first;
      continue;
    }
    pause = std::min(pause * 2, s->settings.backoff.last);
  }
}

void append_send_datagram(std::vector<std::uint8_t>& out, const PublicKey& to,
                          std::span<const std::uint8_t> datagram) {
  auto length = static_cast<std::uint32_t>(relay::kKeyBytes + datagram.size());
  out.push_back(static_cast<std::uint8_t>(relay::FrameType::send_datagram));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), to.bytes().begin(), to.bytes().end());
  out.insert(out.end(), datagram.begin(), datagram.end());
}

}  // namespace

RelayClient::RelayClient(asio::any_io_executor executor, Settings settings)
    : state_(std::make_shared<State>(executor, std::move(settings))),
      task_(executor, run(state_), "peer relay client") {}

RelayClient::~RelayClient() {
  // The task holds the state; its cancellation ends the connection at its next wait.
  task_.cancel();
}

void RelayClient::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->status.stopped = true;
  }
  // Nothing is sent from now on, though the connection ends only at the task's next wait.
  state_->set_registered(false, std::nullopt);
  task_.cancel();
}

rt::Task<> RelayClient::join() {
  return task_.join();
}

bool RelayClient::finished() const {
  return task_.finished();
}

const RelayConfig& RelayClient::config() const {
  return state_->settings.config;
}

bool RelayClient::send(const PublicKey& to, std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram.size() > relay::kMaxDatagramBytes) return false;
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->status.registered) return false;
    if (state_->outgoing.size() + relay::kFrameHeaderBytes + relay::kKeyBytes + datagram.size() >
        relay::kMaxQueueBytes)
      return false;
    append_send_datagram(state_->outgoing, to, datagram);
    wake = !std::exchange(state_->wake_pending, true);
  }
  if (wake) state_->wake.notify_all();
  return true;
}

void RelayClient::reconnect() {
  state_->renewed.notify_all();
}

RelayStatus RelayClient::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

const std::shared_ptr<rt::Notify>& RelayClient::changed() const {
  return state_->changed;
}

rt::Task<bool> wait_registered(const RelayClient& client, rt::Clock& clock,
                               std::chrono::milliseconds limit, bool registered) {
  auto changed = client.changed();
  auto wait = [](const RelayClient& client, std::shared_ptr<rt::Notify> changed,
                 bool registered) -> rt::Task<> {
    for (;;) {
      auto seen = changed->generation();
      auto status = client.status();
      if (status.registered == registered || status.stopped) co_return;
      if (co_await changed->wait_changed(seen)) co_return;
    }
  };
  auto done = co_await rt::with_timeout(clock, limit, wait(client, changed, registered));
  co_return done&& client.status().registered == registered;
}

}  // namespace quorvel::peer::detail
