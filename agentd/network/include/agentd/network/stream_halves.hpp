#pragma once
// The two halves of one peer stream behind small interfaces, so the stream logic runs
// over QUIC streams and over in-memory test streams alike. Both fit the byte-stream
// shape of wyr_protocol's frame reading and writing.

#include <cstddef>
#include <system_error>
#include <tuple>

#include "quorvel/rt/task.hpp"
#include "wyr_protocol/frame_io.hpp"

namespace agentd::network {

using ByteCompletion = std::tuple<std::error_code, std::size_t>;

// The sending half. One task writes at a time.
class SendHalf {
 public:
  virtual ~SendHalf() = default;
  // Writes at least one byte of `buffer`, or fails; cancellable (nothing further is
  // taken after a cancellation).
  virtual quorvel::rt::Task<ByteCompletion> write_some(asio::const_buffer buffer) = 0;
  // Takes what of `buffer` the stream can take now without waiting: the count, 0 when a
  // write would have to wait. This default takes nothing, leaving every byte to write_some.
  virtual ByteCompletion try_write_some(asio::const_buffer) { return {std::error_code{}, 0}; }

  template <class Token>
  quorvel::rt::Task<ByteCompletion> async_write_some(asio::const_buffer buffer, Token) {
    return write_some(buffer);
  }
};

// The receiving half. One task reads at a time.
class ReceiveHalf {
 public:
  virtual ~ReceiveHalf() = default;
  // Reads at least one byte; asio::error::eof at the end of the stream. Cancel-safe:
  // an abandoned read takes no bytes.
  virtual quorvel::rt::Task<ByteCompletion> read_some(asio::mutable_buffer buffer) = 0;

  template <class Token>
  quorvel::rt::Task<ByteCompletion> async_read_some(asio::mutable_buffer buffer, Token) {
    return read_some(buffer);
  }
};

// Frames read from a receiving half; keeps a partly read frame across abandoned reads.
using FrameReceiver = wyr_protocol::FrameReader<ReceiveHalf>;

// Adapters over any stream of Asio's read_some/write_some shape (sockets, the in-memory
// test stream). `stream` must outlive the adapter; both adapters may share one stream.
template <wyr_protocol::WritableByteStream S>
class SendHalfOver final : public SendHalf {
 public:
  explicit SendHalfOver(S& stream) : stream_(stream) {}
  quorvel::rt::Task<ByteCompletion> write_some(asio::const_buffer buffer) override {
    auto [ec, count] = co_await stream_.async_write_some(buffer, quorvel::rt::nothrow);
    co_return ByteCompletion{ec, count};
  }
  ByteCompletion try_write_some(asio::const_buffer buffer) override {
    if constexpr (requires { stream_.try_write_some(buffer); }) {
      auto [ec, count] = stream_.try_write_some(buffer);
      return ByteCompletion{ec, count};
    } else {
      return ByteCompletion{std::error_code{}, 0};
    }
  }

 private:
  S& stream_;
};

template <wyr_protocol::ReadableByteStream S>
class ReceiveHalfOver final : public ReceiveHalf {
 public:
  explicit ReceiveHalfOver(S& stream) : stream_(stream) {}
  quorvel::rt::Task<ByteCompletion> read_some(asio::mutable_buffer buffer) override {
    auto [ec, count] = co_await stream_.async_read_some(buffer, quorvel::rt::nothrow);
    co_return ByteCompletion{ec, count};
  }

 private:
  S& stream_;
};

}  // namespace agentd::network
