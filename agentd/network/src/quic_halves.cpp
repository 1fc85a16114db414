#include "agentd/network/quic_halves.hpp"

#include <span>

namespace agentd::network {

quorvel::rt::Task<ByteCompletion> QuicSendHalf::write_some(asio::const_buffer buffer) {
  auto bytes = std::span(static_cast<const std::byte*>(buffer.data()), buffer.size());
  auto written = co_await stream_.write(bytes);
  if (!written) co_return ByteCompletion{asio::error::broken_pipe, 0};
  co_return ByteCompletion{std::error_code{}, buffer.size()};
}

quorvel::rt::Task<ByteCompletion> QuicReceiveHalf::read_some(asio::mutable_buffer buffer) {
  auto bytes = std::span(static_cast<std::byte*>(buffer.data()), buffer.size());
  auto count = co_await stream_.read(bytes);
  if (!count) co_return ByteCompletion{asio::error::connection_reset, 0};
  if (*count == 0) co_return ByteCompletion{asio::error::eof, 0};
  co_return ByteCompletion{std::error_code{}, *count};
}

}  // namespace agentd::network
