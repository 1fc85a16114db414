#pragma once
// The stream halves over one QUIC stream of the peer endpoint.

#include "agentd/network/stream_halves.hpp"
#include "quorvel/peer/connection.hpp"

namespace agentd::network {

// `stream` must outlive the adapter. A write queues all of its buffer or fails.
class QuicSendHalf final : public SendHalf {
 public:
  explicit QuicSendHalf(quorvel::peer::SendStream& stream) : stream_(stream) {}
  quorvel::rt::Task<ByteCompletion> write_some(asio::const_buffer buffer) override;
  ByteCompletion try_write_some(asio::const_buffer buffer) override;

 private:
  quorvel::peer::SendStream& stream_;
};

// `stream` must outlive the adapter. The end of the stream reads as asio::error::eof, a
// reset or a closed connection as asio::error::connection_reset.
class QuicReceiveHalf final : public ReceiveHalf {
 public:
  explicit QuicReceiveHalf(quorvel::peer::RecvStream& stream) : stream_(stream) {}
  quorvel::rt::Task<ByteCompletion> read_some(asio::mutable_buffer buffer) override;

 private:
  quorvel::peer::RecvStream& stream_;
};

}  // namespace agentd::network
