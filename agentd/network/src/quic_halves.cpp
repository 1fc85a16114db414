/*
 * Adapts the two directions of a QUIC stream to the byte-completion interface, handing the waiting
 * calls to the peer library and translating the immediate write's result itself.
 */
#include "agentd/network/quic_halves.hpp"

#include "quorvel/peer/byte_stream.hpp"

namespace agentd::network {

quorvel::rt::Task<ByteCompletion> QuicSendHalf::write_some(asio::const_buffer buffer) {
  return quorvel::peer::write_some(stream_, buffer);
}

ByteCompletion QuicSendHalf::try_write_some(asio::const_buffer buffer) {
  auto taken =
      stream_.try_write(std::span(static_cast<const std::byte*>(buffer.data()), buffer.size()));
  // A stream that takes no more writes is reported as a broken pipe with zero bytes.
  if (!taken) return ByteCompletion{asio::error::broken_pipe, 0};
  return ByteCompletion{std::error_code{}, *taken};
}

quorvel::rt::Task<ByteCompletion> QuicReceiveHalf::read_some(asio::mutable_buffer buffer) {
  return quorvel::peer::read_some(stream_, buffer);
}

}  // namespace agentd::network
