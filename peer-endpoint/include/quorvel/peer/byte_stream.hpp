#pragma once
// The halves of a peer stream in Asio's read_some/write_some shape, completed as
// values, so byte-stream code (frame readers and writers) runs over them unchanged.
// The end of the stream reads as asio::error::eof; a reset stream or a closed
// connection as asio::error::connection_reset (reads) or broken_pipe (writes).

#include <cstddef>
#include <span>
#include <system_error>
#include <tuple>

#include "quorvel/peer/connection.hpp"

namespace quorvel::peer {

using ByteCompletion = std::tuple<std::error_code, std::size_t>;

// Writes all of `buffer` (flow control permitting) or fails.
inline rt::Task<ByteCompletion> write_some(SendStream& stream, asio::const_buffer buffer) {
  auto bytes = std::span(static_cast<const std::byte*>(buffer.data()), buffer.size());
  auto writing = stream.write(bytes);
  auto written = co_await std::move(writing);
  if (!written) co_return ByteCompletion{asio::error::broken_pipe, 0};
  co_return ByteCompletion{std::error_code{}, buffer.size()};
}

inline rt::Task<ByteCompletion> read_some(RecvStream& stream, asio::mutable_buffer buffer) {
  auto bytes = std::span(static_cast<std::byte*>(buffer.data()), buffer.size());
  auto reading = stream.read(bytes);
  auto count = co_await std::move(reading);
  if (!count) co_return ByteCompletion{asio::error::connection_reset, 0};
  if (*count == 0) co_return ByteCompletion{asio::error::eof, 0};
  co_return ByteCompletion{std::error_code{}, *count};
}

// `stream` must outlive the adapter.
class SendBytes {
 public:
  explicit SendBytes(SendStream& stream) : stream_(stream) {}
  template <class Token>
  rt::Task<ByteCompletion> async_write_some(asio::const_buffer buffer, Token) {
    return write_some(stream_, buffer);
  }

 private:
  SendStream& stream_;
};

// `stream` must outlive the adapter.
class RecvBytes {
 public:
  explicit RecvBytes(RecvStream& stream) : stream_(stream) {}
  template <class Token>
  rt::Task<ByteCompletion> async_read_some(asio::mutable_buffer buffer, Token) {
    return read_some(stream_, buffer);
  }

 private:
  RecvStream& stream_;
};

}  // namespace quorvel::peer
