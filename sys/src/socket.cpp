/*
 * Gives datagram and netlink sockets the same error-code results as the other system wrappers. The
 * open functions return an owned descriptor, while the rest borrow a plain one and leave it open
 * on failure. Sends and receives repeat when a signal interrupts them; other errors, including a
 * socket that is not ready, go back to the caller as the errno value.
 */
#include "quorvel/sys/socket.hpp"

#include <linux/netlink.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

SysResult<UniqueFd> open_udp_socket(int family) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<UniqueFd> open_route_netlink_socket(Blocking blocking) {
  // The mode is part of the type, so the socket is non-blocking and close-on-exec from its
  // creation, with no gap in which another thread could fork and exec.
  const int type =
      SOCK_RAW | SOCK_CLOEXEC | (blocking == Blocking::non_blocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_NETLINK, type, NETLINK_ROUTE);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

// Only options whose value is an int fit here; one that takes a structure would be given the wrong
// length.
SysResult<> set_socket_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return last_error();
  return {};
}

SysResult<int> get_socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(fd, level, name, &value, &length) != 0) return last_error();
  return value;
}

// The kernel may write its answer through `argument`, so it must point to the structure that
// `request` expects.
SysResult<> interface_ioctl(int fd, unsigned long request, void* argument) {
  if (::ioctl(fd, request, argument) != 0) return last_error();
  return {};
}

SysResult<> bind_socket(int fd, const sockaddr* address, socklen_t length) {
  if (::bind(fd, address, length) != 0) return last_error();
  return {};
}

SysResult<> connect_socket(int fd, const sockaddr* address, socklen_t length) {
  for (;;) {
    if (::connect(fd, address, length) == 0) return {};
    if (errno != EINTR) return last_error();
  }
}

SysResult<sockaddr_storage> socket_local_address(int fd) {
  // sockaddr_storage has room for an address of any family; ss_family tells the caller which type
  // to read it as.
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return last_error();
  return storage;
}

SysResult<std::size_t> send_message(int fd, const msghdr& message) {
  for (;;) {
    // MSG_DONTWAIT makes a full send queue an error even on a blocking socket.
    ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<std::size_t> send_to(int fd, std::span<const std::uint8_t> datagram, const sockaddr* to,
                               socklen_t length) {
  for (;;) {
    // No flags here, unlike send_message: on a blocking socket this call can wait for room in the
    // queue.
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0, to, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<std::size_t> receive(int fd, std::span<std::uint8_t> buffer, int flags) {
  for (;;) {
    // On a datagram socket 0 can be an empty datagram and not an end. With MSG_TRUNC in `flags`
    // the count is the datagram's real length and may exceed buffer.size().
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), flags);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

SysResult<std::size_t> receive_messages(int fd, std::span<mmsghdr> messages) {
  for (;;) {
    // The result counts messages, not bytes, and may be less than the span's size; the length of
    // each received message is in its msg_len.
    int n = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT,
                       nullptr);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

}  // namespace quorvel::sys
