#pragma once
// Reading and writing one peer frame under a time limit, with the errors every peer
// stream reports.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/timeout.hpp"
#include "wyr_protocol/frame_io.hpp"

namespace agentd::network {

using agentd::types::Result;
using agentd::types::TesselError;

inline constexpr std::chrono::seconds kWriteLimit{10};

// A new error value holding copies of both texts.
TesselError error(std::string_view code, std::string_view message);

// ("timeout", "Stream timed out."): no whole frame arrived within the read's time limit.
TesselError stream_timed_out();
// ("protocol_error", "Malformed or incomplete frame."): any frame error while reading,
// an end of stream included.
TesselError malformed_frame();
// ("timeout", "Peer is not receiving data."): the peer took no byte of a write for 10 seconds.
TesselError peer_not_receiving();
// ("network_error", "Could not send frame."): a frame above the limit, or refused bytes.
TesselError could_not_send_frame();

// An RpcResponse frame with these two fields and empty error fields.
wyr_protocol::Frame success(std::string rpc_id, std::string body_json);

// Both race the stream against the clock: call them from a task on a serial executor
// (a strand, as ScopedTask gives every task).
//
// One frame from `receive` under `frame_limit`, within `time_limit` of `clock`. A read
// that runs out of time keeps its partial frame in `receive` (the reader), but the
// callers end the stream on any failure.
template <wyr_protocol::ReadableByteStream S>
quorvel::rt::Task<Result<wyr_protocol::Frame>> read(wyr_protocol::FrameReader<S>& receive,
                                                    std::uint32_t frame_limit,
                                                    quorvel::rt::Clock::duration time_limit,
                                                    quorvel::rt::Clock& clock) {
  // g++ 12 mishandles some temporaries inside co_await expressions: keep tasks in locals.
  auto reading = receive.read_frame(frame_limit);
  auto frame = co_await quorvel::rt::with_timeout(clock, time_limit, std::move(reading));
  if (!frame) co_return std::unexpected(stream_timed_out());
  if (!*frame) co_return std::unexpected(malformed_frame());
  co_return std::move(**frame);
}

namespace detail {

// The largest piece of a batch one write waits for: a stream that takes a write only
// whole (a QUIC stream waits for room for all of it) still shows its progress this often.
inline constexpr std::size_t kWritePiece = 4 * 1024;

// Returns once `kWriteLimit` of `clock` passed since `last_progress`, which the writer
// moves on as the peer takes bytes.
quorvel::rt::Task<> wait_for_stall(quorvel::rt::Clock& clock,
                                   const quorvel::rt::Clock::time_point& last_progress);

template <wyr_protocol::WritableByteStream S>
quorvel::rt::Task<std::expected<void, wyr_protocol::FrameError>> write_in_pieces(
    S& send, std::string_view bytes, quorvel::rt::Clock& clock,
    quorvel::rt::Clock::time_point& last_progress) {
  while (!bytes.empty()) {
    if (co_await wyr_protocol::detail::cancelled()) {
      co_return std::unexpected(wyr_protocol::FrameError::io(asio::error::operation_aborted));
    }
    const auto piece = asio::buffer(bytes.data(), std::min(bytes.size(), kWritePiece));
    auto [ec, count] = co_await send.async_write_some(piece, quorvel::rt::nothrow);
    bytes.remove_prefix(count);
    if (count > 0) last_progress = clock.now();
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return std::unexpected(wyr_protocol::FrameError::io(ec));
  }
  co_return std::expected<void, wyr_protocol::FrameError>{};
}

}  // namespace detail

// Writes `encoded` (whole frames, each encoded under the stream's limit) to `send`: one
// write for a run of frames. A slow peer is given all the time it needs as long as it
// keeps taking bytes; the write fails once it took none for 10 seconds of `clock`.
template <wyr_protocol::WritableByteStream S>
quorvel::rt::Task<Result<void>> write_encoded(S& send, std::string_view encoded,
                                              quorvel::rt::Clock& clock) {
  // Most writes fit in the stream's buffer at once: those need no time limit, whose race
  // would start a timer and two tasks for each of them.
  if constexpr (requires { send.try_write_some(asio::const_buffer()); }) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() == asio::cancellation_type::none) {
      auto [ec, count] = send.try_write_some(asio::buffer(encoded.data(), encoded.size()));
      if (ec) co_return std::unexpected(could_not_send_frame());
      encoded.remove_prefix(count);
      if (encoded.empty()) co_return Result<void>{};
    }
  }
  using namespace asio::experimental::awaitable_operators;
  auto last_progress = clock.now();
  auto writing = detail::write_in_pieces(send, encoded, clock, last_progress);
  auto stall = detail::wait_for_stall(clock, last_progress);
  auto written = co_await (std::move(writing) || std::move(stall));
  if (written.index() == 1) co_return std::unexpected(peer_not_receiving());
  if (!std::get<0>(written)) co_return std::unexpected(could_not_send_frame());
  co_return Result<void>{};
}

// Encodes and writes all of `frame` to `send` under `frame_limit`, as write_encoded does;
// nothing is written when the frame exceeds the limit.
template <wyr_protocol::WritableByteStream S>
quorvel::rt::Task<Result<void>> write(S& send, const wyr_protocol::Frame& frame,
                                      std::uint32_t frame_limit, quorvel::rt::Clock& clock) {
  auto encoded = frame.encode(frame_limit);
  if (!encoded) co_return std::unexpected(could_not_send_frame());
  auto writing = write_encoded(send, *encoded, clock);
  co_return co_await std::move(writing);
}

}  // namespace agentd::network
