#pragma once
// The sending half of a peer stream as the byte stream the frame writer takes.

#include <cstddef>
#include <span>
#include <system_error>
#include <tuple>

#include "quorvel/peer/connection.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::network {

class PeerSendBytes {
 public:
  explicit PeerSendBytes(quorvel::peer::SendStream& send) : send_(send) {}

  // Queues all of `buffer`; the token is accepted for the frame writer's sake, the
  // result is always a value.
  template <class Token>
  quorvel::rt::Task<std::tuple<std::error_code, std::size_t>> async_write_some(
      asio::const_buffer buffer, Token) {
    auto bytes = std::span(static_cast<const std::byte*>(buffer.data()), buffer.size());
    auto writing = send_.write(bytes);
    auto written = co_await std::move(writing);
    if (!written) co_return std::tuple(std::error_code(asio::error::connection_reset), std::size_t{0});
    co_return std::tuple(std::error_code{}, buffer.size());
  }

 private:
  quorvel::peer::SendStream& send_;
};

}  // namespace agentd::network
