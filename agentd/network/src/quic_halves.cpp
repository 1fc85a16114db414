#include "agentd/network/quic_halves.hpp"

#include "quorvel/peer/byte_stream.hpp"

namespace agentd::network {

quorvel::rt::Task<ByteCompletion> QuicSendHalf::write_some(asio::const_buffer buffer) {
  return quorvel::peer::write_some(stream_, buffer);
}

quorvel::rt::Task<ByteCompletion> QuicReceiveHalf::read_some(asio::mutable_buffer buffer) {
  return quorvel::peer::read_some(stream_, buffer);
}

}  // namespace agentd::network
