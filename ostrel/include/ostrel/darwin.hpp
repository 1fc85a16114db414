#pragma once
// Readers of the macOS byte formats the enumeration meets: socket addresses with their
// length byte, interface type codes, media words and the routing-table and neighbour dumps.
// The constants are macOS's own (AF_INET6 is 30 there, AF_LINK 18), never this system's.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/types.hpp"
#include "ostrel/walk.hpp"

namespace ostrel::os::darwin {

inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 30;
inline constexpr std::uint8_t kAfLink = 18;

using ostrel::interface::types::InterfaceType;
using ostrel::net::device::MacAddr;

struct Inet4Sockaddr {
  asio::ip::address_v4 addr;
};
struct Inet6Sockaddr {
  asio::ip::address_v6 addr;  // scope id 0
  std::uint32_t scope_id = 0;
};
struct LinkSockaddr {
  std::optional<MacAddr> mac;  // absent for a zero-length socket address
};
using Sockaddr = std::variant<std::monostate, Inet4Sockaddr, Inet6Sockaddr, LinkSockaddr>;

// An entry's address from the bytes of its socket address (as many as the system gives).
Sockaddr classify_sockaddr(std::span<const std::uint8_t> bytes);

// The mask bytes of a netmask socket address for `family` (all zero when absent, of another
// family or too short); nothing when the ones are not contiguous.
std::optional<std::uint8_t> netmask_prefix(std::span<const std::uint8_t> mask, std::uint8_t family);

namespace types {
InterfaceType from_type_code(std::uint32_t code);
// "awdl", "utun"/"gif"/"stf", "bridge" prefixes.
std::optional<InterfaceType> interface_type_by_name(std::string_view name);
// The functional type codes of SIOCGIFFUNCTIONALTYPE.
std::optional<InterfaceType> from_functional_type(std::uint32_t code);
// A SystemConfiguration type text.
InterfaceType from_sc_type_name(std::string_view text);
// Whether the metadata's type replaces the current one.
InterfaceType refine_by_metadata(InterfaceType current, InterfaceType metadata);
}  // namespace types

namespace media {
// Nominal rate of an active media word, in bits per second.
std::optional<std::uint64_t> rate_bps(std::uint32_t active);
bool is_autoselect(std::uint32_t current);
}  // namespace media

ostrel::interface::interface::Ipv6AddrFlags ipv6_flags(std::uint32_t in6_ifr_flags);

}  // namespace ostrel::os::darwin

namespace ostrel::os::darwin::route {

struct RawRoute {
  std::uint32_t if_index = 0;
  std::uint32_t flags = 0;
  asio::ip::address destination;
  std::uint8_t prefix = 0;
  std::optional<asio::ip::address> gateway;
};

struct NeighborEntry {
  std::uint32_t if_index = 0;
  asio::ip::address ip;
  MacAddr mac_addr{};
};

inline constexpr std::uint32_t kRtfGateway = 0x2;
inline constexpr std::uint32_t kRtfWasCloned = 0x20000;

// A NET_RT_DUMP buffer; a message with a non-zero errno fails the whole dump (the errno).
std::expected<std::vector<RawRoute>, int> parse_route_dump(std::span<const std::uint8_t> dump);
// A NET_RT_FLAGS/RTF_LLINFO buffer.
std::expected<std::vector<NeighborEntry>, int> parse_neighbor_dump(
    std::span<const std::uint8_t> dump);

// Default-gateway routes grouped by interface index, their neighbours' MACs attached.
std::map<std::uint32_t, ostrel::net::device::NetworkDevice> gateway_map(
    const std::vector<RawRoute>& routes, const std::vector<NeighborEntry>& v4_neighbors,
    const std::vector<NeighborEntry>& v6_neighbors);

}  // namespace ostrel::os::darwin::route
