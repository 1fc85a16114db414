/*
 * Carries out the system calls behind SocketState::bind through quorvel::sys and passes their
 * errors on unchanged. Callers work on a System reference, and real() hands out one shared
 * instance.
 */
#include "veyra/udp/system.hpp"

#include <cstring>

#include "quorvel/sys/socket.hpp"

namespace veyra::udp {

namespace sys = quorvel::sys;

SysResult<sys::UniqueFd> System::open_socket(SocketFamily family) {
  return sys::open_udp_socket(family == SocketFamily::ipv6 ? AF_INET6 : AF_INET);
}

SysResult<> System::set_recv_buffer_size(int fd, int bytes) {
  return sys::set_socket_option(fd, SOL_SOCKET, SO_RCVBUF, bytes);
}

SysResult<> System::set_send_buffer_size(int fd, int bytes) {
  return sys::set_socket_option(fd, SOL_SOCKET, SO_SNDBUF, bytes);
}

SysResult<> System::set_v6_only(int fd) {
  // With 1 the socket takes no IPv4 traffic, so an IPv4 socket can bind the same port beside it.
  return sys::set_socket_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
}

SysResult<> System::bind(int fd, const Endpoint& address) {
  return sys::bind_socket(fd, address.data(), static_cast<socklen_t>(address.size()));
}

SysResult<> System::set_non_blocking(int fd) {
  return sys::set_non_blocking(fd);
}

SysResult<Endpoint> System::local_address(int fd) {
  auto storage = sys::socket_local_address(fd);
  if (!storage) return std::unexpected(storage.error());
  Endpoint endpoint;
  // Copies only the part the family uses, 28 bytes for IPv6 and 16 for IPv4; the family field
  // travels with it.
  std::memcpy(endpoint.data(), &*storage,
              storage->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return endpoint;
}

System& System::real() {
  static System system;
  return system;
}

}  // namespace veyra::udp
