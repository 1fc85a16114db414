#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstring>
#include <optional>

#include "quorvel/peer/udp_socket.hpp"

namespace quorvel::peer {
namespace {

constexpr int kernel_buffer_bytes = 4 * 1024 * 1024;
constexpr std::size_t receive_buffer_bytes = 65536;
constexpr int reads_per_wakeup = 32;
constexpr std::size_t max_gso_segments = 64;

SocketAddress from_sockaddr(const sockaddr_storage& storage) {
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &storage,
              storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return SocketAddress(endpoint);
}

class LinuxUdpSocket final : public UdpSocket {
 public:
  LinuxUdpSocket(asio::ip::udp::socket socket, SocketAddress local)
      : socket_(std::move(socket)), local_(local) {
    int fd = socket_.native_handle();
    int one = 1;
    gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
    int bytes = kernel_buffer_bytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
  }

  SocketAddress local_address() const override { return local_; }

  rt::Task<std::error_code> receive(ReceiveBatch& batch) override {
    batch.datagrams.clear();
    if (batch.storage.size() < static_cast<std::size_t>(reads_per_wakeup)) {
      batch.storage.resize(reads_per_wakeup);
      for (auto& buffer : batch.storage) buffer.resize(receive_buffer_bytes);
    }
    for (;;) {
      if (!socket_.is_open()) co_return asio::error::bad_descriptor;
      for (int i = 0; i < reads_per_wakeup; ++i) {
        auto outcome = read_one(batch, batch.storage[i]);
        if (!outcome) break;
        if (*outcome) co_return *outcome;
      }
      if (!batch.datagrams.empty()) co_return std::error_code{};
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, rt::nothrow);
      if (ec) co_return ec;
    }
  }

  SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                      std::size_t segment_size) override {
    if (!socket_.is_open()) return {SendOutcome::failed, 0};
    std::size_t offset = 0;
    while (offset < data.size()) {
      std::size_t remaining = data.size() - offset;
      std::size_t length = remaining;
      bool use_gso = gso_ && remaining > segment_size;
      if (use_gso) length = std::min(remaining, segment_size * max_gso_segments);
      else length = std::min(remaining, segment_size);
      auto outcome = send_one(remote, data.subspan(offset, length), use_gso ? segment_size : 0);
      if (outcome == Sent::no_gso) {
        gso_ = false;
        continue;
      }
      if (outcome == Sent::would_block) return {SendOutcome::would_block, offset};
      // A datagram the kernel refuses (no route, message too large) is lost like any
      // other datagram: the QUIC core retransmits or gives up on its own.
      offset += length;
    }
    return {SendOutcome::sent, data.size()};
  }

  rt::Task<std::error_code> wait_writable() override {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    if (!writer_) {
      int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) co_return std::error_code(errno, std::system_category());
      writer_.emplace(socket_.get_executor(), fd);
    }
    auto [ec] = co_await writer_->async_wait(asio::posix::descriptor_base::wait_write, rt::nothrow);
    co_return ec;
  }

  void close() override {
    std::error_code ignored;
    if (writer_) writer_->close(ignored);
    socket_.close(ignored);
  }

 private:
  enum class Sent { ok, would_block, no_gso, dropped };

  // nullopt: nothing more to read now; an error code: the socket failed; empty code: read.
  std::optional<std::error_code> read_one(ReceiveBatch& batch, std::vector<std::uint8_t>& buffer) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      // ICMP errors reported on the socket concern one peer only.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
        return std::nullopt;
      }
      return std::error_code(errno, std::system_category());
    }
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    auto remote = from_sockaddr(from);
    std::span<const std::uint8_t> all(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t offset = 0; offset < all.size(); offset += segment) {
      batch.datagrams.push_back({remote, all.subspan(offset, std::min(segment, all.size() - offset))});
    }
    return std::error_code{};
  }

  Sent send_one(const SocketAddress& remote, std::span<const std::uint8_t> data, std::size_t gso_size) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr message{};
    message.msg_name = const_cast<void*>(static_cast<const void*>(remote.endpoint().data()));
    message.msg_namelen = static_cast<socklen_t>(remote.endpoint().size());
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (gso_size) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&message);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto size = static_cast<std::uint16_t>(gso_size);
      std::memcpy(CMSG_DATA(c), &size, sizeof(size));
    }
    for (;;) {
      ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
      if (n >= 0) return Sent::ok;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Sent::would_block;
      if (gso_size && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) return Sent::no_gso;
      return Sent::dropped;
    }
  }

  asio::ip::udp::socket socket_;
  SocketAddress local_;
  std::optional<asio::posix::stream_descriptor> writer_;
  bool gro_ = false;
  bool gso_ = true;
};

}  // namespace

Result<std::unique_ptr<UdpSocket>> bind_udp_socket(asio::any_io_executor executor,
                                                   const SocketAddress& address) {
  std::error_code ec;
  asio::ip::udp::socket socket(executor);
  auto protocol = address.family() == AddressFamily::ipv4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(EndpointError::bind_failed());
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(EndpointError::bind_failed());
  }
  if (address.family() == AddressFamily::ipv6) socket.set_option(asio::ip::v6_only(true), ec);
  socket.non_blocking(true, ec);
  socket.bind(address.endpoint(), ec);
  if (ec) return std::unexpected(EndpointError::bind_failed());
  auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(EndpointError::bind_failed());
  return std::make_unique<LinuxUdpSocket>(std::move(socket), SocketAddress(local));
}

}  // namespace quorvel::peer
