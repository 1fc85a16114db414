/*
 * Runs a device's side of a framed stream with the host. Opening trades Hello frames, keeps the
 * host's, sends the StreamOpen and, for two stream kinds, waits for an acknowledgement. Sends and
 * receives then go by the frame limit in that kept Hello. Errors come back as Failure values, and
 * a failed step ends the opening at once.
 */
#include "quorvel/peer_client/host_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

namespace quorvel::peer_client {
namespace {

using namespace asio::experimental::awaitable_operators;

// The kind alone picks the code: Io gives network_error, any other kind protocol_error.
Failure frame_failure(const wyr_protocol::FrameError& error) {
  if (error.kind() == wyr_protocol::FrameError::Io) return Failure::stream_ended(error);
  return Failure::unreadable_frame(error);
}

rt::Task<> sleep_for(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  (void)co_await timer.async_wait(rt::nothrow);
}

// A frame read from the host as the caller sees it: a ProtocolError is the failure it carries.
Result<wyr_protocol::Frame> received(
    std::expected<wyr_protocol::Frame, wyr_protocol::FrameError> frame) {
  // This check comes first because the message may be looked at only when a frame is there.
  if (!frame) return std::unexpected(frame_failure(frame.error()));
  if (auto* error = std::get_if<wyr_protocol::ProtocolError>(&frame->message)) {
    return std::unexpected(Failure{error->code, error->message});
  }
  return std::move(*frame);
}

}  // namespace

rt::Task<Result<wyr_protocol::Frame>> HostStream::receive(std::chrono::milliseconds limit) {
  // A limit of 0 stands for none given and falls back to kLargestFrameLimit.
  auto reading = state_->reader.read_frame(frame_limit() ? frame_limit() : kLargestFrameLimit);
  auto sleeping = sleep_for(limit);
  // The first to complete wins and the other is cancelled. A failed read completes with a value,
  // so it wins as index 0 and keeps its own failure; index 1 means the timer ran out.
  auto raced = co_await (std::move(reading) || std::move(sleeping));
  if (raced.index() == 1) co_return std::unexpected(Failure::answer_timed_out());
  co_return received(std::move(std::get<0>(raced)));
}

rt::Task<Result<wyr_protocol::Frame>> HostStream::receive() {
  auto reading = state_->reader.read_frame(frame_limit() ? frame_limit() : kLargestFrameLimit);
  auto frame = co_await std::move(reading);
  co_return received(std::move(frame));
}

rt::Task<Result<>> HostStream::send(const wyr_protocol::Frame& frame) {
  auto writing = wyr_protocol::write_frame(state_->send_bytes, frame,
                                           frame_limit() ? frame_limit() : kLargestFrameLimit);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(frame_failure(written.error()));
  co_return Result<>{};
}

void HostStream::finish() {
  (void)state_->stream.send.finish();
}

rt::Task<Result<HostStream>> HostStream::open(peer::Connection& connection,
                                              wyr_protocol::StreamOpen open,
                                              std::uint32_t frame_limit,
                                              std::chrono::milliseconds step_limit) {
  auto opening = connection.open_bi();
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(Failure::network(opened.error()));
  // From here an early return destroys the stream, whose dropped halves reset and stop it with
  // code 0.
  HostStream stream(std::make_unique<State>(std::move(*opened)));

  const wyr_protocol::Frame hello = wyr_protocol::Hello{1, 0, "quorvel-peer", frame_limit};
  auto sent = co_await stream.send(hello);
  if (!sent) co_return std::unexpected(sent.error());
  auto answered = co_await stream.receive(step_limit);
  if (!answered) co_return std::unexpected(answered.error());
  auto* host_hello = std::get_if<wyr_protocol::Hello>(&answered->message);
  if (!host_hello) co_return std::unexpected(Failure::no_hello());
  // The StreamOpen below is already written under the host's limit.
  stream.state_->host_hello = *host_hello;

  // Read before the move below, which may leave `open` emptied.
  const auto kind = static_cast<wyr_protocol::StreamKind>(open.kind);
  const wyr_protocol::Frame open_frame = std::move(open);
  sent = co_await stream.send(open_frame);
  if (!sent) co_return std::unexpected(sent.error());
  if (kind == wyr_protocol::StreamKind::Rpc || kind == wyr_protocol::StreamKind::Pairing) {
    auto acknowledged = co_await stream.receive(step_limit);
    if (!acknowledged) co_return std::unexpected(acknowledged.error());
    auto* ack = std::get_if<wyr_protocol::RpcResponse>(&acknowledged->message);
    // The acknowledgement is an RpcResponse tied to no request: empty rpc_id, body "null", no
    // error code. A response with rpc_id "7" is refused even if its body is "null".
    if (!ack || !ack->rpc_id.empty() || ack->body_json != "null" || !ack->error_code.empty()) {
      co_return std::unexpected(Failure::stream_not_acknowledged());
    }
  }
  co_return std::move(stream);
}

}  // namespace quorvel::peer_client
