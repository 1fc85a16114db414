#pragma once
// IP address text: the URL Standard's IPv6 host parser and serializer, RFC 5952 text,
// and the strict socket-address syntax of direct addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessel_network {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Pieces = std::array<std::uint16_t, 8>;

std::string format_ipv4(const Ipv4Bytes& address);

// The URL Standard's IPv6 parser (the text between the brackets).
std::optional<Ipv6Pieces> parse_url_ipv6(std::string_view text);
// The URL Standard's IPv6 serializer: RFC 5952 compression, never a dotted tail.
std::string format_ipv6_compressed(const Ipv6Pieces& address);
// RFC 5952 text; the IPv4-mapped range (::ffff:0:0/96) ends in the dotted IPv4 address.
std::string format_ipv6(const Ipv6Pieces& address);

struct SocketAddressV4 {
  Ipv4Bytes address;
  std::uint16_t port;
};
struct SocketAddressV6 {
  Ipv6Pieces address;
  std::uint32_t zone;  // 0: none
  std::uint16_t port;
};
using SocketAddress = std::variant<SocketAddressV4, SocketAddressV6>;

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port" with a decimal zone; no host names,
// no leading zeros in IPv4 octets, hexadecimal groups of at most 4 digits.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// Dotted IPv4 or bracketed RFC 5952 IPv6 with a non-zero zone, then ":port".
std::string format_socket_address(const SocketAddress& address);

}  // namespace tessel_network
