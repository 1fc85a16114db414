#pragma once
// Datagram and route netlink sockets over the kernel: creation, options, binding, the local
// address, interface requests and the message calls, each returning the system's error as a value.
// EINTR is retried; EAGAIN comes back as std::errc::resource_unavailable_try_again for the caller
// to wait.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "quorvel/sys/fd.hpp"
#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); blocking until told otherwise.
SysResult<UniqueFd> open_udp_socket(int family);

enum class Blocking { blocking, non_blocking };

// socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE), with SOCK_NONBLOCK for
// Blocking::non_blocking.
SysResult<UniqueFd> open_route_netlink_socket(Blocking blocking);

// setsockopt with an int value.
SysResult<> set_socket_option(int fd, int level, int name, int value);
// getsockopt of an int value.
SysResult<int> get_socket_option(int fd, int level, int name);

// bind() to an address of the socket's family; `length` as for the call.
SysResult<> bind_socket(int fd, const sockaddr* address, socklen_t length);
// connect() of a datagram socket: sends nothing, but fails at once (ENETUNREACH,
// EHOSTUNREACH) when the kernel has no route to `address`.
SysResult<> connect_socket(int fd, const sockaddr* address, socklen_t length);
// getsockname().
SysResult<sockaddr_storage> socket_local_address(int fd);

// ioctl() of an interface request (SIOCGIFMTU, SIOCETHTOOL...) on a socket; `request`
// points at the request's ifreq, which the kernel fills.
SysResult<> interface_ioctl(int fd, unsigned long request, void* argument);

// sendmsg(MSG_DONTWAIT); the bytes taken.
SysResult<std::size_t> send_message(int fd, const msghdr& message);
// sendto() of one datagram; the bytes taken.
SysResult<std::size_t> send_to(int fd, std::span<const std::uint8_t> datagram, const sockaddr* to,
                               socklen_t length);
// recv() with `flags` into `buffer`: the call's count, which with MSG_TRUNC is the
// datagram's whole length, also when `buffer` held only part of it.
SysResult<std::size_t> receive(int fd, std::span<std::uint8_t> buffer, int flags);
// recvmmsg(MSG_DONTWAIT) into `messages`; how many were filled (at least 1).
SysResult<std::size_t> receive_messages(int fd, std::span<mmsghdr> messages);

}  // namespace quorvel::sys
