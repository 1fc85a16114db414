/*
 * Runs one stream from its opening handshake to its end. The peer's Hello must come first and
 * settles the frame limit; after the reply, a StreamOpen names the kind of stream, and the
 * matching server takes over. For remote calls that is a loop handling one request at a time. A
 * failed call is answered and the loop goes on, while a broken protocol rule, a spent rate limit
 * or a lost authorization ends the stream with an error.
 */
#include "agentd/network/stream_inner.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agentd/network/frame_exchange.hpp"
#include "agentd/network/io_stream.hpp"
#include "agentd/network/pair_stream.hpp"
#include "agentd/network/rpc.hpp"
#include "agentd/network/stream_errors.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agentd::network {
namespace {

using quorvel::rt::Clock;
using quorvel::rt::Task;
using wyr_protocol::Frame;

// g++ 12 may destroy temporaries of a co_await full-expression twice: every task below
// is built in a local first and awaited from it.

Task<Result<>> acknowledge(SendHalf& send, std::uint32_t frame_limit, Clock& clock) {
  // `write` holds the frame by reference until it is awaited.
  const Frame acknowledgement = success("", "null");
  auto writing = write(send, acknowledgement, frame_limit, clock);
  auto written = co_await std::move(writing);
  co_return written;
}

// The RPC response for one call's outcome; nothing when the deadline passed first.
Frame response(std::string rpc_id, std::optional<Result<std::string>> outcome) {
  // There are two layers: an empty optional means the deadline passed, while a present result may
  // still hold the call's own error.
  if (!outcome) {
    auto missed = deadline_elapsed();
    return wyr_protocol::RpcResponse{std::move(rpc_id), "", missed.code, missed.message};
  }
  if (!*outcome) {
    return wyr_protocol::RpcResponse{std::move(rpc_id), "", outcome->error().code,
                                     outcome->error().message};
  }
  return success(std::move(rpc_id), std::move(**outcome));
}

Task<Result<>> rpc_stream(SendHalf& send, FrameReceiver& frames, std::shared_ptr<Daemon> daemon,
                          std::string device_id, RateLimit& rate_limit, std::uint32_t frame_limit) {
  Clock& clock = daemon->clock();
  // Checked before the acknowledgement, so a device that is not authorized gets an error instead
  // of a success frame.
  if (auto allowed = daemon->authorize(device_id, {}); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  auto acknowledging = acknowledge(send, frame_limit, clock);
  if (auto acknowledged = co_await std::move(acknowledging); !acknowledged) {
    co_return acknowledged;
  }
  // The next request is read only after the last answer is written, so calls on a stream never
  // overlap. The loop has no normal exit; a failed read, including one that waited too long, also
  // ends it.
  for (;;) {
    auto reading = read(frames, frame_limit, kRequestReadLimit, clock);
    auto frame = co_await std::move(reading);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    auto* request = std::get_if<wyr_protocol::RpcRequest>(&frame->message);
    if (!request) co_return std::unexpected(rpc_request_required());
    // An empty identifier is refused because the answer could not be matched to its request.
    if (request->rpc_id.empty() || request->rpc_id.size() > kMaxRpcIdBytes ||
        request->method.size() > kMaxMethodBytes) {
      co_return std::unexpected(rpc_limit_exceeded());
    }
    // Taken before the authorization check, so refused devices use up the limit too.
    if (!rate_limit.take()) co_return std::unexpected(rpc_limit_exceeded());
    // Asked again for each request, since the device may have lost its authorization after the
    // stream opened.
    if (auto allowed = daemon->authorize(device_id, {}); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }

    // Copied because the request is moved into the call below, while the answer still needs the
    // identifier. The timeout is read before that move for the same reason.
    std::string rpc_id = request->rpc_id;
    auto deadline = rpc_deadline(request->timeout_ms);
    auto call = rpc(daemon, device_id, std::move(*request));
    auto outcome = co_await quorvel::rt::with_timeout(clock, deadline, std::move(call));
    auto answer = response(std::move(rpc_id), std::move(outcome));
    auto writing = write(send, answer, frame_limit, clock);
    if (auto written = co_await std::move(writing); !written) co_return written;
  }
}

}  // namespace

std::chrono::milliseconds rpc_deadline(std::uint32_t timeout_ms) {
  // The peer's wish is kept within both bounds; a timeout of 0 becomes the shortest deadline, not
  // an endless wait.
  return std::clamp(std::chrono::milliseconds(timeout_ms), kShortestDeadline, kLongestDeadline);
}

Task<Result<>> send_protocol_error(SendHalf& send, TesselError error, Clock& clock) {
  Frame frame = wyr_protocol::ProtocolError{std::move(error.code), std::move(error.message)};
  // The protocol's maximum is used because this error may have to be sent before a frame limit is
  // agreed.
  auto writing = write(send, frame, wyr_protocol::kMaxFrameBytes, clock);
  auto written = co_await std::move(writing);
  co_return written;
}

Task<Result<>> stream_inner(SendHalf& send, ReceiveHalf& receive, std::shared_ptr<Daemon> daemon,
                            std::string device_id, RateLimit& rate_limit) {
  Clock& clock = daemon->clock();
  FrameReceiver frames(receive);

  // No limit is agreed yet, so the first frame may be as large as the protocol allows.
  auto reading_hello = read(frames, wyr_protocol::kMaxFrameBytes, kOpeningReadLimit, clock);
  auto first = co_await std::move(reading_hello);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto* hello = first->get_if<wyr_protocol::Hello>();
  if (!hello) co_return std::unexpected(hello_must_be_first());
  auto negotiated = wyr_protocol::Hello::negotiate(*hello);
  if (!negotiated) co_return std::unexpected(incompatible_hello());
  // From here on, every frame on this stream is read and written under the negotiated limit.
  const std::uint32_t frame_limit = *negotiated;

  Frame reply = wyr_protocol::Hello{wyr_protocol::kProtocolMajor, 0,
                                    daemon->hub().service_instance(), frame_limit};
  auto replying = write(send, reply, frame_limit, clock);
  if (auto replied = co_await std::move(replying); !replied) co_return replied;

  auto reading_open = read(frames, frame_limit, kOpeningReadLimit, clock);
  auto second = co_await std::move(reading_open);
  if (!second) co_return std::unexpected(std::move(second.error()));
  auto* open = std::get_if<wyr_protocol::StreamOpen>(&second->message);
  if (!open) co_return std::unexpected(stream_open_required());
  // Checked for all kinds of stream, even those that do not use a process identity.
  if (open->process_id.size() > kMaxProcessIdentityBytes ||
      open->generation.size() > kMaxProcessIdentityBytes) {
    co_return std::unexpected(process_identity_exceeds_limits());
  }

  // Each branch only builds its task here; the shared await after the switch runs it.
  Task<Result<>> served;
  switch (static_cast<wyr_protocol::StreamKind>(open->kind)) {
    case wyr_protocol::StreamKind::Rpc:
      served = rpc_stream(send, frames, std::move(daemon), std::move(device_id), rate_limit,
                          frame_limit);
      break;
    case wyr_protocol::StreamKind::Pairing: {
      // Pairing is acknowledged here without an authorization check, as the device may not be
      // paired yet; rpc_stream checks first and sends its own acknowledgement.
      auto acknowledging = acknowledge(send, frame_limit, clock);
      if (auto acknowledged = co_await std::move(acknowledging); !acknowledged) {
        co_return acknowledged;
      }
      served = pair_stream(send, frames, std::move(daemon), std::move(device_id), std::move(*open),
                           frame_limit, clock);
      break;
    }
    case wyr_protocol::StreamKind::ProcessIo:
      served = io_stream(send, frames, std::move(daemon), std::move(device_id), std::move(*open),
                         frame_limit, clock);
      break;
    default:
      // The kind comes from the peer as a number, so values outside the known kinds must be
      // expected.
      co_return std::unexpected(unsupported_stream_kind());
  }
  auto result = co_await std::move(served);
  co_return result;
}

}  // namespace agentd::network
