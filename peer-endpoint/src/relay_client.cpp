/*
 * Keeps one client registered at its relay: run() makes an attempt with a fresh RelayConnection,
 * serves it until it is lost, pauses and starts again until it is cancelled. Callers and this task
 * meet in the shared State. send() puts frames in its queue and wakes the connection's writer,
 * reconnect() raises `renewed` to cut short the attempt or pause, and set_registered() publishes
 * each result to those waiting in wait_status().
 */
#include "relay_client.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "quorvel/log/log.hpp"
#include "quorvel/relay/frame.hpp"
#include "quorvel/rt/timeout.hpp"
#include "relay_client_state.hpp"
#include "relay_connection.hpp"

namespace quorvel::peer::detail {
namespace {

log::Logger& logger() {
  return log::logger("quorvel::peer::relay");
}

// From the first TCP connect to the relay's Accepted.
constexpr auto setup_limit = std::chrono::seconds(10);
// A session that lasted this long was no flap: the next attempt starts from the first pause.
constexpr auto steady_session = std::chrono::seconds(5);

// Adds up to a quarter of the pause, scaled by a 16-bit random number in whole milliseconds. For
// 250 ms the quarter is 62, so 32768 adds 62 * 32768 / 65535 = 31 and gives 281 ms, while 65535
// gives the longest, 312 ms.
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
rt::Task<AttemptEnd> attempt(RelayClient::State& s, RelayConnection& link) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto established = co_await rt::with_timeout(s.settings.clock, setup_limit, link.establish());
  if (co_await rt::cancelled())
    co_return AttemptEnd{Failure{EndpointError::relay_connection_lost(), "stopped"}};
  if (!established)
    co_return AttemptEnd{Failure{EndpointError::relay_unreachable(),
                                 fmt::format("no registration in time, {}", link.progress())}};
  // Two layers: an empty outer value means the limit passed, a Failure inside it means establish()
  // gave up, and an empty inner one means registered.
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
  // Cancellation then shows up as a value instead of an exception, which is why each wait below is
  // followed by a look at rt::cancelled().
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
    // Stands when the URL did not parse: the target is not parsed again, so each round reports
    // this refusal and pauses without opening a connection.
    AttemptEnd end{Failure{EndpointError::invalid_relay_url(), ""}};
    auto began = clock.now();
    if (s->target) {
      RelayConnection link(*s);
      auto outcome = co_await (attempt(*s, link) || renewal(s, renewals));
      // Cancelling the task ends both sides, so the outcome's index says nothing about a
      // reconnect() until this is ruled out.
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
    // Doubled only after the pause ran out: repeated failures wait 250, 500, 1000, 2000, 4000 and
    // then 8000 ms with the default backoff, before jitter.
    pause = std::min(pause * 2, s->settings.backoff.last);
  }
}

void append_send_datagram(std::vector<std::uint8_t>& out, const PublicKey& to,
                          std::span<const std::uint8_t> datagram) {
  // The length counts the key and the datagram but not the type byte or itself, and goes out
  // highest byte first: 1232 is written as 00 00 04 D0.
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
    // Set first, so that a registration finishing just now is turned away by set_registered(). The
    // lock ends before that call because it takes the same mutex.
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
    // Checked under the lock that also covers the append: a loss clears the queue under it, so no
    // old frame is left there for the next registration.
    if (!state_->status.registered) return false;
    if (state_->outgoing.size() + relay::kFrameHeaderBytes + relay::kKeyBytes + datagram.size() >
        relay::kMaxQueueBytes)
      return false;
    append_send_datagram(state_->outgoing, to, datagram);
    // Only the first frame since the writer last found the queue empty wakes it; the writer takes
    // the whole queue at once, so later ones need no notice.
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

namespace {

// Waits until `done(status)` holds, or the client stops, or `limit` passes.
template <class Done>
rt::Task<bool> wait_status(const RelayClient& client, rt::Clock& clock,
                           std::chrono::milliseconds limit, Done done) {
  auto changed = client.changed();
  auto wait = [](const RelayClient& client, std::shared_ptr<rt::Notify> changed,
                 Done done) -> rt::Task<> {
    for (;;) {
      // Read before the status: a change between here and the wait raises the generation past
      // `seen`, and the wait ends at once instead of missing it.
      auto seen = changed->generation();
      auto status = client.status();
      if (done(status) || status.stopped) co_return;
      if (co_await changed->wait_changed(seen)) co_return;
    }
  };
  co_return co_await rt::with_timeout(clock, limit, wait(client, changed, done));
}

}  // namespace

// Serves those waiting for a registration; run() does not ask it and tries again after a refusal
// too. A code not listed counts as one that may pass.
bool is_refusal(ErrorCode code) {
  switch (code) {
    case ErrorCode::relay_unauthorized:
    case ErrorCode::relay_certificate_rejected:
    case ErrorCode::relay_ca_file_unreadable:
    case ErrorCode::invalid_relay_url:
      return true;
    default:
      return false;
  }
}

bool RelayStatus::refused() const {
  // last_error outlives a later registration, so the flag has to be tested with it.
  return !registered && last_error && is_refusal(last_error->code);
}

bool RelayStatus::answered_no() const {
  return refused() || (!registered && last_error && last_kind == FailureKind::definite);
}

rt::Task<bool> wait_registered(const RelayClient& client, rt::Clock& clock,
                               std::chrono::milliseconds limit, RelayLink link) {
  const bool registered = link == RelayLink::connected;
  bool done = co_await wait_status(client, clock, limit, [registered](const RelayStatus& s) {
    return s.registered == registered;
  });
  // The wait also ends in time for a stopped client, so the status is read again to tell which it
  // was.
  co_return (done && client.status().registered == registered);
}

rt::Task<bool> wait_registered_unless_refused(const RelayClient& client, rt::Clock& clock,
                                              std::chrono::milliseconds limit) {
  bool done = co_await wait_status(
      client, clock, limit, [](const RelayStatus& s) { return s.registered || s.answered_no(); });
  co_return (done && client.status().registered);
}

}  // namespace quorvel::peer::detail
