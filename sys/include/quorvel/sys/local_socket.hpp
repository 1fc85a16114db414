#pragma once
// Unix stream sockets under a name of the abstract namespace (Linux): no file behind it, the
// name is gone with the last descriptor of its socket, and it is private to the network
// namespace. Any local user can bind or reach any abstract name, so each side asks the
// kernel who holds the other end (peer_credentials) before it trusts it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// Who was at the other end when the connection was made (SO_PEERCRED): for an accepted
// connection the process that connected, for a connecting socket the one that listened.
// `uid` and `gid` are the effective ids.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A non-blocking listening socket bound to the abstract `name` (at most 107 bytes, else
// std::errc::filename_too_long). std::errc::address_in_use while another socket holds it.
SysResult<UniqueFd> listen_abstract(std::string_view name, int backlog = 8);

// A blocking socket connected to the abstract `name`; std::errc::connection_refused when
// nobody holds it.
SysResult<UniqueFd> connect_abstract(std::string_view name);

// accept4() of one pending connection, close-on-exec and blocking;
// std::errc::resource_unavailable_try_again when none is pending.
SysResult<UniqueFd> accept_connection(int listener);

SysResult<PeerCredentials> peer_credentials(int fd);

// send(MSG_NOSIGNAL | MSG_DONTWAIT) on a connected socket: the count taken. A peer that is
// gone gives EPIPE as a value, never the signal.
SysResult<std::size_t> send_bytes(int fd, std::span<const std::byte> data);

// Waits until `fd` is readable (or its other end is gone) for at most `limit`: false when
// the limit ran out first. EINTR is retried with the time left.
SysResult<bool> wait_readable(int fd, std::chrono::milliseconds limit);

}  // namespace quorvel::sys
