#pragma once
// The TCP connection to a relay whose name gave several addresses, raced as RFC 8305's
// happy eyeballs do: the attempts start one after another, a short delay apart or at once
// when every earlier one has failed, the families taking turns, and the first connection
// wins. An address that drops every SYN costs a dial one delay, not its whole time limit.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::peer::detail {

// The wait before the next address is tried while the ones before it are still connecting.
inline constexpr std::chrono::milliseconds kRelayAttemptDelay{250};

// The order the attempts start in: IPv6 first, then the families in turn, each family's
// addresses in the order its lookup gave them.
std::vector<asio::ip::tcp::endpoint> attempt_order(const std::vector<asio::ip::tcp::endpoint>& v6,
                                                   const std::vector<asio::ip::tcp::endpoint>& v4);

struct DialFailure {
  // Each address with what became of it ("127.0.0.2:443: Connection refused, ...").
  std::string addresses;
  // Every address refused the connection: nothing listens there, a definite answer.
  bool all_refused = false;
};

// Connects to the first of `addresses` (at least one) that answers. `step` says which
// addresses are being tried; it must outlive the task.
rt::Task<std::expected<asio::ip::tcp::socket, DialFailure>> connect_first(
    asio::any_io_executor executor, rt::Clock& clock,
    std::vector<asio::ip::tcp::endpoint> addresses, std::string& step,
    std::chrono::milliseconds attempt_delay = kRelayAttemptDelay);

}  // namespace quorvel::peer::detail
