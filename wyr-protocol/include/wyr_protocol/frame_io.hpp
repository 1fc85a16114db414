#pragma once
// Reading and writing frames on an asynchronous byte stream.
//
// A stream is anything with Asio's read_some/write_some shape completed as values:
//   auto [ec, n] = co_await stream.async_read_some(asio::mutable_buffer, quorvel::rt::nothrow);
//   auto [ec, n] = co_await stream.async_write_some(asio::const_buffer, quorvel::rt::nothrow);
// (Asio sockets and the QUIC stream halves fit; so does MemoryStream for tests.)
//
// FrameReader keeps the bytes of a frame in progress across calls, so a read that
// is abandoned (a time limit, a cancelled task) loses nothing: the next call
// continues the same frame. It never reads past the end of the current frame.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvel/rt/task.hpp"
#include "wyr_protocol/frame.hpp"

namespace wyr_protocol {

template <class S>
concept ReadableByteStream = requires(S& s, asio::mutable_buffer buffer) {
  s.async_read_some(buffer, quorvel::rt::nothrow);
};

template <class S>
concept WritableByteStream = requires(S& s, asio::const_buffer buffer) {
  s.async_write_some(buffer, quorvel::rt::nothrow);
};

// The byte bookkeeping of one frame in progress, apart from any stream.
class FrameAssembly {
 public:
  // Where the next bytes go: the rest of the length, then the rest of the body.
  // Empty once the frame is complete. BadLength when the length is outside 1 to
  // min(limit, kMaxFrameBytes); the body is allocated only after that check.
  std::expected<asio::mutable_buffer, FrameError> next_space(std::uint32_t limit);
  void commit(std::size_t count);
  bool started() const { return header_have_ > 0; }
  // Decodes the complete frame and starts over.
  std::expected<Frame, FrameError> finish();
  void clear();

 private:
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_have_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t body_have_ = 0;
  bool body_sized_ = false;
};

namespace detail {

inline quorvel::rt::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One read into `space`; false with `error` set when the stream failed or ended.
template <ReadableByteStream S>
quorvel::rt::Task<std::expected<std::size_t, FrameError>> read_some(S& stream,
                                                                    asio::mutable_buffer space) {
  for (;;) {
    // Awaiting after a cancellation would throw; report it as the stream's error instead.
    if (co_await cancelled())
      co_return std::unexpected(FrameError::io(asio::error::operation_aborted));
    auto [ec, count] = co_await stream.async_read_some(space, quorvel::rt::nothrow);
    if (count > 0) co_return count;
    if (ec == asio::error::interrupted) continue;
    if (!ec || ec == asio::error::eof) co_return std::unexpected(FrameError::unexpected_end());
    co_return std::unexpected(FrameError::io(ec));
  }
}

}  // namespace detail

template <ReadableByteStream S>
class FrameReader {
 public:
  // `stream` must outlive the reader. One task reads at a time.
  explicit FrameReader(S& stream) : stream_(stream) {}

  S& stream() { return stream_; }

  // One frame whose L is at most min(limit, kMaxFrameBytes).
  quorvel::rt::Task<std::expected<Frame, FrameError>> read_frame(std::uint32_t limit) {
    for (;;) {
      auto space = assembly_.next_space(limit);
      if (!space) {
        assembly_.clear();
        co_return std::unexpected(std::move(space.error()));
      }
      if (space->size() == 0) co_return assembly_.finish();
      auto count = co_await detail::read_some(stream_, *space);
      if (!count) co_return std::unexpected(std::move(count.error()));
      assembly_.commit(*count);
    }
  }

  // Waits, with no limit of its own, until the first byte of the next frame is in
  // (at once when a frame is already begun). Fails when the stream ends or fails.
  quorvel::rt::Task<std::expected<void, FrameError>> wait_for_frame_start() {
    if (assembly_.started()) co_return std::expected<void, FrameError>{};
    auto space = assembly_.next_space(kMaxFrameBytes);
    auto first_byte = asio::buffer(space->data(), 1);
    auto count = co_await detail::read_some(stream_, first_byte);
    if (!count) co_return std::unexpected(std::move(count.error()));
    assembly_.commit(*count);
    co_return std::expected<void, FrameError>{};
  }

  // True while a frame is partly read.
  bool frame_in_progress() const { return assembly_.started(); }

 private:
  S& stream_;
  FrameAssembly assembly_;
};

// One frame from `stream` without keeping partial input: an abandoned call loses the
// bytes it took. Use FrameReader where a read may be abandoned and the stream reused.
template <ReadableByteStream S>
quorvel::rt::Task<std::expected<Frame, FrameError>> read_frame(S& stream, std::uint32_t limit) {
  FrameReader<S> reader(stream);
  co_return co_await reader.read_frame(limit);
}

// Encodes `frame` under `limit` (nothing is written when that fails) and writes all
// of its bytes. The stream is neither flushed nor finished. An abandoned write may
// leave part of a frame on the stream: the stream is then unusable.
// Writes all of `bytes`, frames encoded before (Frame::encode) and laid end to end, so
// that several frames cost one write. `bytes` must stay alive until the call ends; an
// abandoned write may leave part of a frame on the stream.
template <WritableByteStream S>
quorvel::rt::Task<std::expected<void, FrameError>> write_encoded(S& stream,
                                                                 std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    if (co_await detail::cancelled()) {
      co_return std::unexpected(FrameError::io(asio::error::operation_aborted));
    }
    auto [ec, count] = co_await stream.async_write_some(
        asio::buffer(bytes.data() + written, bytes.size() - written), quorvel::rt::nothrow);
    written += count;
    if (ec == asio::error::interrupted) continue;
    if (ec) co_return std::unexpected(FrameError::io(ec));
  }
  co_return std::expected<void, FrameError>{};
}

template <WritableByteStream S>
quorvel::rt::Task<std::expected<void, FrameError>> write_frame(S& stream, const Frame& frame,
                                                               std::uint32_t limit) {
  auto bytes = frame.encode(limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return co_await write_encoded(stream, *bytes);
}

}  // namespace wyr_protocol
