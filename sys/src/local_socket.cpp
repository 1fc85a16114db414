/*
 * Connects processes on one machine through stream sockets named in Linux's abstract namespace,
 * where a name needs no file and goes away with its socket. One side calls listen_abstract and
 * then accept_connection, the other connect_abstract with the same name. wait_readable puts a time
 * limit on waiting for a connection or for data, and send_bytes does not wait at all.
 */
#include "quorvel/sys/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quorvel::sys {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

std::unexpected<std::error_code> failure(std::errc code) {
  return std::unexpected(std::make_error_code(code));
}

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// The leading zero byte puts the name in the abstract namespace; the length given to the
// kernel ends the name (no terminator is part of it).
SysResult<AbstractAddress> abstract_address(std::string_view name) {
  AbstractAddress result;
  // One byte of sun_path is taken by the leading zero, so with Linux's 108 bytes a name can have
  // 107. An empty name gets the same error.
  if (name.empty() || name.size() > sizeof(result.address.sun_path) - 1) {
    return failure(std::errc::filename_too_long);
  }
  result.address.sun_family = AF_UNIX;
  result.address.sun_path[0] = '\0';
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  // For the name "ab" this is 2 + 1 + 2 = 5 bytes. Passing the full structure size would make the
  // trailing zeros part of the name.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

}  // namespace

SysResult<UniqueFd> listen_abstract(std::string_view name, int backlog) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  // Non-blocking, so that accept_connection returns at once when no client is waiting.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return last_error();
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) !=
      0) {
    return last_error();
  }
  if (::listen(fd.get(), backlog) != 0) return last_error();
  return fd;
}

SysResult<UniqueFd> connect_abstract(std::string_view name) {
  auto address = abstract_address(name);
  if (!address) return std::unexpected(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return last_error();
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->address),
                  address->length) == 0) {
      return fd;
    }
    if (errno != EINTR) return last_error();
  }
}

SysResult<UniqueFd> accept_connection(int listener) {
  for (;;) {
    // On Linux the new socket does not inherit the listener's non-blocking mode, so accepted
    // connections start out blocking.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EWOULDBLOCK) return failure(std::errc::resource_unavailable_try_again);
    if (errno != EINTR) return last_error();
  }
}

SysResult<PeerCredentials> peer_credentials(int fd) {
  // The kernel recorded these when the connection was set up; a peer that changes its user later
  // still shows the old one.
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return last_error();
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

SysResult<std::size_t> send_bytes(int fd, std::span<const std::byte> data) {
  for (;;) {
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE; with it the call fails with EPIPE. A
    // full buffer is an error here, and a partly full one can give a count below data.size().
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno != EINTR) return last_error();
  }
}

SysResult<bool> wait_readable(int fd, std::chrono::milliseconds limit) {
  // A fixed deadline keeps signals from stretching the wait: interrupted 30 ms into a 100 ms
  // limit, the next poll gets about 70 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd watched{fd, POLLIN, 0};
    // Clamped at 0 because a negative timeout would make poll wait forever.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    // A hangup or error also counts as ready, so true does not promise that there are bytes to
    // read.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return last_error();
  }
}

}  // namespace quorvel::sys
