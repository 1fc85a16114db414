#pragma once
// IP address text: the URL Standard's IPv6 host parser and serializer, RFC 5952 text,
// and the strict socket-address syntax shared by stored bind addresses, direct
// addresses and the endpoint's own addresses.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::text {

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
  bool operator==(const SocketAddressV4&) const = default;
};
struct SocketAddressV6 {
  Ipv6Pieces address;
  std::uint32_t zone;  // 0: none
  std::uint16_t port;
  bool operator==(const SocketAddressV6&) const = default;
};
using SocketAddress = std::variant<SocketAddressV4, SocketAddressV6>;

// What may follow "%" inside the brackets. Stored and exchanged texts carry the decimal
// index only; a person typing an address may name the interface instead, which is looked
// up on this machine when the text is read.
enum class ZoneSyntax { index, index_or_interface_name };

// "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port"; no host names, no leading zeros in
// IPv4 octets, hexadecimal groups of at most 4 digits. An interface name that names no
// interface of this machine is refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text,
                                                  ZoneSyntax zones = ZoneSyntax::index);
// Dotted IPv4 or bracketed RFC 5952 IPv6 with a non-zero zone as its decimal index,
// then ":port". Reading the text back with either syntax gives the same address.
std::string format_socket_address(const SocketAddress& address);

}  // namespace quorvel::text
