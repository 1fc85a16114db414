#pragma once
// An in-memory, bounded, bidirectional byte stream for tests: two ends, each reading
// what the other writes. Writes block while the peer's buffer is full, so a peer
// that stops reading can be modelled. Every wait is cancellable and an abandoned
// read or write moves no bytes.

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "quorvel/rt/task.hpp"

namespace wyr_protocol {

class MemoryStream {
 public:
  using Completion = std::tuple<std::error_code, std::size_t>;

  // Reads at least one byte; eof once the peer finished and everything was read,
  // connection_reset once the peer reset.
  template <class Token>
  quorvel::rt::Task<Completion> async_read_some(asio::mutable_buffer buffer, Token) {
    return read_some(buffer);
  }
  // Writes at least one byte, waiting for room; broken_pipe after finish() or a reset.
  template <class Token>
  quorvel::rt::Task<Completion> async_write_some(asio::const_buffer buffer, Token) {
    return write_some(buffer);
  }

  quorvel::rt::Task<Completion> read_some(asio::mutable_buffer buffer);
  quorvel::rt::Task<Completion> write_some(asio::const_buffer buffer);
  // Takes what of `buffer` there is room for now, without waiting (0 when the buffer is full).
  Completion try_write_some(asio::const_buffer buffer);

  // Writes all of `bytes` (test helper); the error of the first failed write.
  quorvel::rt::Task<std::error_code> write_all(std::string bytes);

  // Ends this end's sending direction (the peer reads eof after the buffered bytes).
  void finish();
  // Fails both directions at once, for both ends.
  void reset();
  // Bytes written by this end and not yet read by the peer.
  std::size_t unread_by_peer() const;

  struct Pipe;

 private:
  friend std::pair<MemoryStream, MemoryStream> make_memory_duplex(std::size_t);
  MemoryStream(std::shared_ptr<Pipe> incoming, std::shared_ptr<Pipe> outgoing)
      : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)) {}

  std::shared_ptr<Pipe> incoming_;
  std::shared_ptr<Pipe> outgoing_;
};

// Two connected ends; each direction buffers at most `capacity` bytes.
std::pair<MemoryStream, MemoryStream> make_memory_duplex(std::size_t capacity = 64 * 1024);

}  // namespace wyr_protocol
