#pragma once
// Which kind of UDP socket: the family of the address it is bound to.

#include <asio/ip/address.hpp>

namespace quorvel::udp_io {

enum class SocketFamily { ipv4, ipv6 };

inline SocketFamily family_of(const asio::ip::address& address) {
  return address.is_v6() ? SocketFamily::ipv6 : SocketFamily::ipv4;
}

}  // namespace quorvel::udp_io
