/*
 * Turns rtnetlink notices into changes sent to the actor's mailbox. A loop waits until the socket
 * is readable, reads it until it is empty, translates each datagram into routing-socket messages
 * and sends a change when one of them matters or when notices were lost. If the wait or a read
 * fails, the loop drops the socket and waits for a new one from the factory, with a pause that
 * grows while that keeps failing. Beside its descriptor the netlink socket holds a record of the
 * links, read after the subscription, carried forward by the datagrams parsed and read afresh
 * after a loss.
 */
#include "veyra/netmon/route_socket.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>

#include <asio/posix/stream_descriptor.hpp>

#include "ostrel/netlink.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/sys/socket.hpp"
#include "veyra/interfaces/netlink_routes.hpp"
#include "veyra/interfaces/state.hpp"

namespace veyra::netmon::bsd {

namespace {

using quorvel::rt::nothrow;
using quorvel::rt::Task;

namespace netlink = interfaces::bsd::netlink;

quorvel::log::Logger& logger() {
  return quorvel::log::logger("veyra::netmon::bsd");
}

class NetlinkSocket final : public RouteSocket {
 public:
  // Takes over `fd`, which create_socket has already bound to its groups; that order is what puts
  // this first reading of the links after the subscription.
  NetlinkSocket(asio::any_io_executor executor, int fd) : descriptor_(executor, fd) {
    relearn_links();
  }

  Task<std::error_code> wait_readable() override {
    auto [error] =
        co_await descriptor_.async_wait(asio::posix::descriptor_base::wait_read, nothrow);
    co_return error;
  }

  std::expected<ReadResult, std::error_code> read(std::span<std::uint8_t> buffer) override {
    // MSG_TRUNC makes the kernel return the datagram's full length even when the buffer is
    // shorter, which is how a cut is noticed below.
    const auto length =
        quorvel::sys::receive(descriptor_.native_handle(), buffer, MSG_DONTWAIT | MSG_TRUNC);
    // The kernel dropped notices (an overrun) or the rest of a cut datagram: link notices
    // among them would have moved the links away from what was learned. The links are read
    // at once, and again once the queue is empty: notices queued before the loss are older
    // than that first reading and take the links back as they are learned.
    if (!length && length.error() == std::errc::no_buffer_space) relearn_links_until_drained();
    // The queue is empty, so the second reading owed since a loss is done now. The would-block
    // error still goes back to the caller, which takes it as the end of the drain.
    if (!length && length.error() == std::errc::operation_would_block && relearn_when_drained_) {
      relearn_when_drained_ = false;
      relearn_links();
    }
    if (!length) return std::unexpected(length.error());
    if (*length > buffer.size()) relearn_links_until_drained();
    // A 3000-byte datagram read into 2048 bytes gives length 2048 and truncated; its last 952
    // bytes are gone, as the next read starts at the next datagram.
    return ReadResult{std::min(*length, buffer.size()), *length > buffer.size()};
  }

  std::expected<std::vector<WireMessage>, interfaces::bsd::RouteError> parse(
      std::span<const std::uint8_t> bytes) override {
    // More than a translation: links_ is updated from the same bytes, so datagrams have to pass
    // through here once and in the order they were read.
    auto messages = netlink::translate(bytes, netlink::Origin::change, netlink::Tables::all);
    links_.learn(bytes, messages);
    return messages;
  }

 private:
  // The links as they are now, read after the subscription: a change from here on comes
  // as a notice, and one made before is in the dump.
  void relearn_links() {
    auto dump = ostrel::os::gnu_linux::netlink::dump(RTM_GETLINK, AF_UNSPEC);
    if (!dump) {
      logger().warn("AF_ROUTE: the links could not be read: {}",
                    Error::io(dump.error()).to_string());
      // The old record is replaced with an empty one, as it can no longer be matched to the
      // kernel's links. The socket itself stays in use.
      links_.relearn({});
      return;
    }
    links_.relearn(*dump);
  }

  void relearn_links_until_drained() {
    relearn_links();
    // Acted on by the first read that finds the queue empty; a further loss before then just sets
    // it again.
    relearn_when_drained_ = true;
  }

  asio::posix::stream_descriptor descriptor_;
  netlink::LinkChanges links_;
  bool relearn_when_drained_ = false;
};

bool link_local_destination(const interfaces::bsd::Addr& addr) {
  if (const auto* v4 = std::get_if<interfaces::bsd::Inet4Addr>(&addr)) {
    const auto bytes = v4->ip.to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
  }
  if (const auto* v6 = std::get_if<interfaces::bsd::Inet6Addr>(&addr)) {
    const auto bytes = v6->ip.to_bytes();
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  }
  return false;
}

// Ignores an address message only when it names its link and that name is uninteresting; without a
// name it counts as a change.
bool ignored_interface(const interfaces::bsd::Addrs& addrs) {
  const auto& ifp = addrs[interfaces::bsd::kIfp];
  if (!ifp) return false;
  const auto* link = std::get_if<interfaces::bsd::LinkAddr>(&*ifp);
  if (!link || !link->name) return false;
  return !interfaces::is_interesting_interface(*link->name);
}

}  // namespace

std::expected<std::unique_ptr<RouteSocket>, std::error_code> create_socket(
    asio::any_io_executor executor) {
  auto fd = quorvel::sys::open_route_netlink_socket(quorvel::sys::Blocking::non_blocking);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (auto bound =
          quorvel::sys::bind_socket(fd->get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
      !bound) {
    return std::unexpected(bound.error());
  }
  // release() hands the descriptor to the new object; until here `fd` still owns it, so the error
  // return above leaves nothing to hand over.
  auto socket = std::make_unique<NetlinkSocket>(executor, fd->release());
  logger().trace("AF_ROUTE socket bound");
  return socket;
}

SocketFactory netlink_socket_factory(asio::any_io_executor executor) {
  // The executor is held by copy, so the factory can be called again for each new socket.
  return [executor] { return create_socket(executor); };
}

bool contains_interesting_message(const std::vector<WireMessage>& messages) {
  namespace b = interfaces::bsd;
  // One message that matters is enough, and an empty list does not count.
  return std::ranges::any_of(messages, [](const WireMessage& message) {
    if (const auto* route = std::get_if<b::RouteMessage>(&message)) {
      // A miss reports a failed lookup, not a changed route.
      if (route->type == b::kRtmMiss) return false;
      const auto& dst = route->addrs[b::kDst];
      return !(dst && link_local_destination(*dst));
    }
    // Link messages by themselves do not count; the namespace test sets an alias and an MTU and
    // expects no rebuild.
    if (std::holds_alternative<b::InterfaceInfo>(message)) return false;
    if (const auto* addr = std::get_if<b::InterfaceAddr>(&message))
      return !ignored_interface(addr->addrs);
    return true;  // multicast address messages
  });
}

// The sleep comes before the first attempt too. `backoff` belongs to the caller and keeps its
// value between calls: 50 ms, 100, 200 and so on to 25.6 s, then 30 s, as 51.2 s is over the cap.
Task<std::unique_ptr<RouteSocket>> recreate_socket(std::chrono::milliseconds& backoff,
                                                   quorvel::rt::Clock& clock,
                                                   const SocketFactory& factory) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    co_await clock.sleep_for(backoff);
    // With throwing turned off, a cancelled sleep simply returns, so the stop has to be looked for
    // here before another socket is made.
    if (co_await quorvel::rt::cancelled()) co_return nullptr;
    auto socket = factory();
    if (socket) {
      backoff = kFirstBackoff;
      co_return std::move(*socket);
    }
    logger().warn("AF_ROUTE: unable to recreate socket: {}", Error::io(socket.error()).to_string());
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

Task<std::expected<DrainEnd, std::error_code>> read_available(RouteSocket& socket,
                                                              std::vector<std::uint8_t>& buffer,
                                                              actor::Mailbox& mailbox) {
  for (;;) {
    auto read = socket.read(buffer);
    bool interesting = false;
    if (!read) {
      if (read.error() == std::errc::operation_would_block) co_return DrainEnd::Drained;
      if (read.error() != std::errc::no_buffer_space) co_return std::unexpected(read.error());
      // The kernel dropped notices it could not queue: something changed, unknown what.
      logger().debug("AF_ROUTE: overrun, counted as a change");
      interesting = true;
    } else {
      const std::size_t n = read->length;
      if (n == 0) co_return DrainEnd::Drained;
      // Growth helps the next read, not this one: 2048 reaches 65,536 after five doublings. It
      // comes before the span below is made because it may move the storage; the bytes already
      // read are kept.
      if ((n == buffer.size() || read->truncated) && buffer.size() < kMaxBufferSize) {
        buffer.resize(std::min(buffer.size() * 2, kMaxBufferSize), 0);
      }
      logger().trace("AF_ROUTE: read {} bytes", n);
      auto messages = socket.parse(std::span<const std::uint8_t>(buffer.data(), n));
      if (!messages) {
        logger().warn("AF_ROUTE: failed to parse rib: {}", messages.error().to_string());
        continue;
      }
      // A cut message may have held anything.
      interesting = read->truncated || contains_interesting_message(*messages);
    }
    // A false result from the mailbox means nobody takes changes any more, so reading on would be
    // pointless.
    if (interesting && !co_await mailbox.send_change()) co_return DrainEnd::ActorGone;
  }
}

Task<> run(std::unique_ptr<RouteSocket> socket, std::shared_ptr<actor::Mailbox> mailbox,
           quorvel::rt::Clock& clock, SocketFactory factory) {
  co_await asio::this_coro::throw_if_cancelled(false);
  logger().trace("AF_ROUTE monitor started");
  std::vector<std::uint8_t> buffer(kFirstBufferSize, 0);
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (socket) {
    const std::error_code waited = co_await socket->wait_readable();
    // Checked before `waited`, because a stop also ends the wait with an error and would otherwise
    // be handled as a broken socket.
    if (co_await quorvel::rt::cancelled()) co_return;
    if (waited) {
      logger().warn("AF_ROUTE: error awaiting readable: {}", Error::io(waited).to_string());
      // The old descriptor is closed before the backoff starts, so it is not held open during the
      // sleeps. A null result, given on cancellation, ends the loop.
      socket.reset();
      socket = co_await recreate_socket(backoff, clock, factory);
      continue;
    }
    auto drained = co_await read_available(*socket, buffer, *mailbox);
    if (drained && *drained == DrainEnd::ActorGone) co_return;
    if (drained) {
      backoff = kFirstBackoff;
      continue;
    }
    logger().warn("AF_ROUTE: error reading: {}", Error::io(drained.error()).to_string());
    socket.reset();
    socket = co_await recreate_socket(backoff, clock, factory);
  }
}

std::expected<std::unique_ptr<RouteMonitor>, Error> RouteMonitor::create(
    asio::any_io_executor executor, std::shared_ptr<actor::Mailbox> mailbox,
    quorvel::rt::Clock& clock, SocketFactory factory) {
  // The first socket is made here and not in the task, so a failure reaches the caller at once
  // without a backoff, and on success the subscription is in place when this returns.
  auto socket = factory();
  if (!socket) return std::unexpected(Error::io(socket.error()));
  auto monitor = std::unique_ptr<RouteMonitor>(new RouteMonitor());
  // The clock outlives the monitor: it is the process's or the test's.
  monitor->task_ = quorvel::rt::ScopedTask(
      executor, run(std::move(*socket), std::move(mailbox), clock, std::move(factory)),
      "veyra::netmon::bsd");
  return monitor;
}

}  // namespace veyra::netmon::bsd
