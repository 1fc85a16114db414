/*
 * Serves one pairing attempt from request to decision. The peer's request is read, checked against
 * the active session and submitted, and the submitted request is sent back as a first answer. The
 * stream then looks at the daemon's pairing state again and again, woken by events or a short
 * tick, and lets decide judge each look. Approval brings a second answer; an ended, replaced or
 * overdue request ends the stream with an error.
 */
#include "agentd/network/pair_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <variant>

#include "agentd/network/flow_errors.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "agentd/types/records.hpp"
#include "agentd/types/words.hpp"

namespace agentd::network {
namespace {

using namespace std::chrono_literals;
using agentd::types::Result;
namespace words = agentd::types::pairing_state;

constexpr auto kRequestWait = 8s;
constexpr auto kRecheckEvery = 200ms;
constexpr auto kDecisionWait = 125s;
constexpr std::size_t kMaxSessionId = 128;
constexpr std::size_t kMaxToken = 256;
constexpr std::size_t kMaxName = 128;

wyr_protocol::Frame pairing_answer(const types::PairRequest& request) {
  return success("pair", types::to_json_text(request));
}

// What one look at the pairing state decided.
struct Decision {
  enum Kind { wait, approved, failed } kind = wait;
  types::PairRequest request;  // with approved
  TesselError error;           // with failed
};

Decision decide(const types::PairingState& state, const std::string& session_id,
                const std::string& request_id) {
  // The session is checked first, so a request held by a later session is never taken for this
  // one's.
  if (!state.session_id || *state.session_id != session_id) {
    return {Decision::failed, {}, pairing_session_ended()};
  }
  if (state.request) {
    // A different identifier means another request took the place of the one this stream
    // submitted, so its approval must not count here.
    if (state.request->request_id != request_id) {
      return {Decision::failed, {}, pairing_request_replaced()};
    }
    if (state.request->state == words::approved) return {Decision::approved, *state.request, {}};
    if (state.request->state != words::pending)
      return {Decision::failed, {}, pairing_request_ended()};
  }
  // An approved window holds an approved request, answered above.
  if (words::has_ended(state.state)) {
    return {Decision::failed, {}, pairing_window_ended()};
  }
  // The default is wait: the request is still pending, or the window is open and shows no request.
  return {};
}

}  // namespace

quorvel::rt::Task<Result<>> pair_stream(SendHalf& send, FrameReceiver& receive,
                                        std::shared_ptr<agentd::Daemon> daemon,
                                        std::string device_id, wyr_protocol::StreamOpen,
                                        std::uint32_t frame_limit, quorvel::rt::Clock& clock) {
  auto frame = co_await read(receive, frame_limit, kRequestWait, clock);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  const auto* asked = frame->get_if<wyr_protocol::PairRequest>();
  if (!asked) co_return std::unexpected(pair_request_required());
  // These limits count bytes, not characters, and are checked before the daemon sees any of the
  // values.
  if (asked->token.size() > kMaxToken || asked->name.size() > kMaxName ||
      asked->session_id.size() > kMaxSessionId) {
    co_return std::unexpected(pair_request_exceeds_limits());
  }
  const std::string session_id = asked->session_id;

  const auto opened = co_await daemon->pairing_state();
  // submit_pair is not given the session identifier, so the match with the active session has to
  // be made before it is called.
  if (!opened.session_id || *opened.session_id != session_id) {
    co_return std::unexpected(invitation_not_active());
  }
  auto submitted = co_await daemon->submit_pair(asked->token, device_id, asked->name);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  const types::PairRequest pending = std::move(*submitted);

  const auto first_answer = pairing_answer(pending);
  auto written = co_await write(send, first_answer, frame_limit, clock);
  if (!written) co_return written;

  // Subscribed before the first look, so no decision between the look and the wait is missed.
  auto events = daemon->subscribe();
  // The 125 seconds start once the first answer is written, so reading and submitting the request
  // do not use them up.
  const auto deadline = clock.now() + kDecisionWait;
  for (;;) {
    const auto state = co_await daemon->pairing_state();
    auto decision = decide(state, session_id, pending.request_id);
    if (decision.kind == Decision::failed) co_return std::unexpected(std::move(decision.error));
    if (decision.kind == Decision::approved) {
      // Approval alone is not enough: the device must also pass authorization now, or the stream
      // ends without a second answer.
      if (auto allowed = daemon->authorize(device_id, {}); !allowed) co_return allowed;
      const auto second_answer = pairing_answer(decision.request);
      co_return co_await write(send, second_answer, frame_limit, clock);
    }

    // Checked after the look, so a decision already visible wins even when an event woke the loop
    // past the deadline.
    if (clock.now() >= deadline) co_return std::unexpected(pairing_timed_out());
    using namespace asio::experimental::awaitable_operators;
    // The sleep never runs past the deadline: 124.9 seconds in, the tick is due at 125, not at
    // 125.1.
    const auto tick = std::min(clock.now() + kRecheckEvery, deadline);
    auto receiving = events.receive();
    auto sleeping = clock.sleep_until(tick);
    // Index 0 means an event arrived first, index 1 that the tick did; the other wait is
    // cancelled.
    auto woke = co_await (std::move(receiving) || std::move(sleeping));
    if (woke.index() == 0 && std::get<0>(woke).kind == ReceivedEvent::Kind::closed) {
      co_return std::unexpected(service_stopped());
    }
    // When the tick is the deadline itself, the wait ends here without another look.
    if (woke.index() == 1 && clock.now() >= deadline) {
      co_return std::unexpected(pairing_timed_out());
    }
    // An event, a notice of missed events or the tick: look again.
  }
}

}  // namespace agentd::network
