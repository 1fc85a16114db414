/*
 * Turns the relay's plaintext into phase changes, events and reply bytes. feed gathers bytes in
 * answer_ until the upgrade answer is whole; from then on they go through decoder_, and take_frame
 * checks each frame against the phase before acting on it. An error goes through end, after which
 * feed refuses further input. Replies collect in output_, so the caller has to use take_output
 * after feed, or the relay never gets the answer to its challenge.
 */
#include "relay_session.hpp"

#include <cassert>

#include <fmt/format.h>

#include "quorvel/relay/challenge.hpp"
#include "quorvel/relay/upgrade.hpp"
#include "relay_causes.hpp"

namespace quorvel::peer::detail {
namespace {

// take_frame is reached only after a 101, so a session that is neither registered nor waiting for
// its verdict is still waiting for the challenge.
relay::ClientPhase client_phase(bool verdict_pending, bool registered) {
  if (registered) return relay::ClientPhase::registered;
  return verdict_pending ? relay::ClientPhase::awaiting_verdict
                         : relay::ClientPhase::awaiting_challenge;
}

}  // namespace

std::optional<std::string> RelaySession::upgrade_request(const std::string& host_header,
                                                         const std::optional<std::string>& token) {
  return relay::build_upgrade_request(
      host_header, token ? std::optional<std::string_view>(*token) : std::nullopt);
}

// Returns the error as a failed Result, so callers can end the session and leave in one statement.
Result<> RelaySession::end(EndpointError error, std::string detail) {
  phase_ = Phase::ended;
  detail_ = std::move(detail);
  return std::unexpected(std::move(error));
}

Result<> RelaySession::feed(std::span<const std::uint8_t> bytes, Events& events) {
  if (phase_ == Phase::ended) return std::unexpected(EndpointError::relay_connection_lost());
  if (phase_ == Phase::awaiting_answer) {
    answer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return read_answer(events);
  }
  decoder_.feed(bytes);
  return read_frames(events);
}

Result<> RelaySession::read_answer(Events& events) {
  // Parsed from the start on each read, as answer_ holds all bytes so far; an answer split over
  // two reads is understood at the second.
  auto read = relay::read_upgrade_answer(answer_);
  if (!read) return end(EndpointError::relay_refused(), "a malformed upgrade answer");
  const auto* answer = std::get_if<relay::AnswerRead>(&*read);
  // The codec bounds an answer that never ends.
  if (!answer) return {};
  // Set before the statuses part ways below, so answered() is true for 401 and 503 as well.
  if (answer->status != 101) answered_ = true;
  if (answer->status == 401) return end(EndpointError::relay_unauthorized(), "answered 401");
  if (answer->status == 503) return end(EndpointError::relay_refused(), std::string(kRelayFull));
  if (answer->status != 101)
    return end(EndpointError::relay_refused(), fmt::format("answered {}", answer->status));
  phase_ = Phase::awaiting_challenge;
  // Frames may follow the answer in the same read.
  auto rest = std::string_view(answer_).substr(answer->consumed);
  // If a 130-byte read holds a 100-byte answer, the last 30 bytes go to the decoder. This has to
  // precede the clear, since rest only views answer_.
  decoder_.feed({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
  answer_.clear();
  answer_.shrink_to_fit();
  return read_frames(events);
}

Result<> RelaySession::read_frames(Events& events) {
  for (;;) {
    auto next = decoder_.next();
    if (!next)
      return end(EndpointError::relay_refused(), std::string(relay::describe(next.error())));
    if (!*next) return {};
    // An error leaves the loop at once, so frames behind the faulty one in the same read are not
    // acted on.
    if (auto taken = take_frame(**next, events); !taken) return taken;
  }
}

Result<> RelaySession::take_frame(const relay::Frame& frame, Events& events) {
  auto phase = client_phase(phase_ == Phase::awaiting_verdict, phase_ == Phase::registered);
  if (!relay::client_takes(phase, frame.type))
    return end(EndpointError::relay_refused(),
               fmt::format("{} out of phase", relay::frame_type_name(frame.type)));
  auto broken = [&] {
    return end(EndpointError::relay_refused(),
               fmt::format("a bad {}", relay::frame_type_name(frame.type)));
  };
  switch (frame.type) {
    case relay::FrameType::challenge: {
      auto challenge = relay::read_challenge(frame.payload);
      if (!challenge) return broken();
      // bind_to must have been called by now, as the signature covers the binding.
      assert(binding_);
      auto auth = relay::sign_challenge(key_.seed(), *challenge, *binding_);
      auto reply = relay::encode_client_auth(auth.key, auth.signature);
      output_.insert(output_.end(), reply.begin(), reply.end());
      phase_ = Phase::awaiting_verdict;
      return {};
    }
    case relay::FrameType::accepted:
      // The payload is checked before the phase changes, so a malformed Accepted never registers
      // the session.
      if (!relay::read_empty(frame.payload)) return broken();
      phase_ = Phase::registered;
      events.registered();
      return {};
    case relay::FrameType::refused:
      answered_ = true;
      return end(EndpointError::relay_refused(),
                 fmt::format("refused: {}", relay::read_refused(frame.payload)));
    case relay::FrameType::recv_datagram: {
      auto datagram = relay::read_datagram(frame.payload);
      if (!datagram) return broken();
      events.datagram(PublicKey(datagram->key), datagram->datagram);
      return {};
    }
    case relay::FrameType::peer_gone: {
      auto key = relay::read_peer_gone(frame.payload);
      if (!key) return broken();
      events.peer_gone(PublicKey(*key));
      return {};
    }
    case relay::FrameType::keep_alive:
      if (!relay::read_empty(frame.payload)) return broken();
      return {};
    default:
      return broken();
  }
}

// Appends behind what out already holds, and empties output_ so that no byte is handed over twice.
void RelaySession::take_output(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

}  // namespace quorvel::peer::detail
