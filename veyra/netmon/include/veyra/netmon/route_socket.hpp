#pragma once
// The routing-socket task: reads change notices, tells the actor when one matters, and
// re-creates its socket with a backoff when it fails. On this system the socket is
// rtnetlink (link, IPv4/IPv6 address and route groups); its messages are read as the
// routing-socket messages they stand for.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/runtime.hpp"
#include "veyra/interfaces/bsd.hpp"
#include "veyra/netmon/error.hpp"
#include "veyra/netmon/mailbox.hpp"

namespace veyra::netmon::bsd {

using interfaces::bsd::WireMessage;

struct ReadResult {
  std::size_t length = 0;  // bytes placed in the buffer
  bool truncated = false;  // the message was longer than the buffer
};

class RouteSocket {
 public:
  virtual ~RouteSocket() = default;
  // Completes when readable, or with the error that stopped the wait.
  virtual quorvel::rt::Task<std::error_code> wait_readable() = 0;
  // One read without blocking: EAGAIN when there is nothing; ENOBUFS after an overrun.
  virtual std::expected<ReadResult, std::error_code> read(std::span<std::uint8_t> buffer) = 0;
  // The messages of one read.
  virtual std::expected<std::vector<WireMessage>, interfaces::bsd::RouteError> parse(
      std::span<const std::uint8_t> bytes) = 0;
};

using SocketFactory = std::function<std::expected<std::unique_ptr<RouteSocket>, std::error_code>()>;

// The rtnetlink socket, registered with `executor` for readiness.
std::expected<std::unique_ptr<RouteSocket>, std::error_code> create_socket(
    asio::any_io_executor executor);
SocketFactory netlink_socket_factory(asio::any_io_executor executor);

inline constexpr std::chrono::milliseconds kFirstBackoff{50};
inline constexpr std::chrono::milliseconds kMaxBackoff{30'000};
inline constexpr std::size_t kFirstBufferSize = 2048;
inline constexpr std::size_t kMaxBufferSize = 65'536;

// Sleeps for the backoff and tries again until a socket is made (doubling the backoff up
// to 30 s after each failure, back to 50 ms on success); nothing when cancelled.
quorvel::rt::Task<std::unique_ptr<RouteSocket>> recreate_socket(std::chrono::milliseconds& backoff,
                                                                quorvel::rt::Clock& clock,
                                                                const SocketFactory& factory);

bool contains_interesting_message(const std::vector<WireMessage>& messages);

enum class DrainEnd { Drained, ActorGone };
// Reads until the socket has nothing more, telling the actor of every interesting read
// (an overrun counts as one). The buffer doubles when a read fills it, up to 64 KiB.
quorvel::rt::Task<std::expected<DrainEnd, std::error_code>> read_available(
    RouteSocket& socket, std::vector<std::uint8_t>& buffer, actor::Mailbox& mailbox);

quorvel::rt::Task<> run(std::unique_ptr<RouteSocket> socket,
                        std::shared_ptr<actor::Mailbox> mailbox, quorvel::rt::Clock& clock,
                        SocketFactory factory);

// Owns the routing-socket task: dropping it stops the task.
class RouteMonitor {
 public:
  static std::expected<std::unique_ptr<RouteMonitor>, Error> create(
      asio::any_io_executor executor, std::shared_ptr<actor::Mailbox> mailbox,
      quorvel::rt::Clock& clock, SocketFactory factory);

 private:
  quorvel::rt::ScopedTask task_;
};

}  // namespace veyra::netmon::bsd
