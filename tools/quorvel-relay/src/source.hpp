#pragma once
// Where a connection comes from, at the two grains the relay's shares count by: its host
// (an IPv4 address, an IPv6 /64: one host's share of addresses) and its network (the same
// IPv4 address; an IPv6 /56, what one home or site is given).

#include <array>
#include <cstdint>

#include <asio/ip/address.hpp>

namespace quorvel::relay_server {

struct Source {
  using Key = std::array<std::uint8_t, 16>;
  Key host{};
  Key network{};
};

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
Source source_of(const asio::ip::address& address);

}  // namespace quorvel::relay_server
