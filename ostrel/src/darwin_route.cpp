/*
 * Turns raw routing-socket dumps into routes, neighbour entries and, from both, the gateways of
 * each interface. The two parsers share one message walk, which checks the framing and hands over
 * a header with its message; the readers then pick the socket addresses that follow the header. A
 * message that a reader cannot use is dropped alone, while an error code inside a message fails
 * the whole parse. The gateway map is built last, from lists already parsed, and reads no raw
 * bytes.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "ostrel/bytes.hpp"
#include "ostrel/darwin.hpp"

namespace ostrel::os::darwin::route {

namespace {

using ostrel::bytes::u16_at;
using ostrel::bytes::u32_at;

// Serves both as the smallest message worth decoding and as the offset of the first socket
// address.
constexpr std::size_t kHeaderLength = 92;  // rt_msghdr
constexpr std::uint8_t kRtmVersion = 5;

// Addresses are padded to four bytes: 5 takes 8, 16 stays 16. A length of 0 still takes 4, which
// also keeps the loops below moving forward.
std::size_t rounded(std::uint8_t length) {
  return length == 0 ? 4 : (length + 3u) & ~3u;
}

// A link-local or interface/link-local multicast IPv6 address carries the kernel's scope in
// bytes 2 and 3; the address as others see it has them clear.
asio::ip::address_v6 clear_embedded_scope(asio::ip::address_v6::bytes_type bytes) {
  // The first test matches fe80::/10, so only the top two bits of the second byte count. With it
  // fe80:4::1 becomes fe80::1, the form in which gateways and neighbours can be compared.
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  const bool scoped_multicast = bytes[0] == 0xff && (bytes[1] == 0x01 || bytes[1] == 0x02);
  if (link_local || scoped_multicast) bytes[2] = bytes[3] = 0;
  return asio::ip::address_v6(bytes);
}

// Both the length byte and the bytes at hand must cover the full structure, 16 for IPv4 and 28 for
// IPv6. Other families, link-layer ones included, give nothing.
std::optional<asio::ip::address> ip_of(std::span<const std::uint8_t> sa) {
  if (sa.size() < 2) return std::nullopt;
  const std::uint8_t length = sa[0];
  if (sa[1] == kAfInet && length >= 16 && sa.size() >= 16) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), sa.data() + 4, 4);
    return asio::ip::address_v4(bytes);
  }
  if (sa[1] == kAfInet6 && length >= 28 && sa.size() >= 28) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), sa.data() + 8, 16);
    return clear_embedded_scope(bytes);
  }
  return std::nullopt;
}

struct Header {
  std::uint16_t length;
  std::uint8_t version;
  std::uint16_t index;
  std::uint32_t flags;
  std::uint32_t addrs;
  std::int32_t error;
};

// Reads up to byte 28 unchecked, so the caller must have compared the size with kHeaderLength
// first.
Header header_at(std::span<const std::uint8_t> message) {
  return {u16_at(message, 0), message[2],          u16_at(message, 4),
          u32_at(message, 8), u32_at(message, 12), static_cast<std::int32_t>(u32_at(message, 24))};
}

// Walks the messages of a dump; `visit` gets each message of version 5 with its header.
template <class Visit>
std::expected<void, int> for_each_message(std::span<const std::uint8_t> dump, Visit visit) {
  std::size_t offset = 0;
  while (offset + 2 <= dump.size()) {
    const std::uint16_t length = u16_at(dump, offset);
    // A zero length would loop forever, and a length past the end means a cut-off message; both
    // end the walk quietly, keeping what was visited.
    if (length == 0 || offset + length > dump.size()) break;
    const auto message = dump.subspan(offset, length);
    // Moves on before the checks below, so that a skipped message is still stepped over.
    offset += length;
    if (message.size() < kHeaderLength) continue;
    const Header header = header_at(message);
    if (header.version != kRtmVersion) continue;
    if (header.error != 0) return std::unexpected(header.error);
    visit(header, message);
  }
  return {};
}

// The bits of header.addrs tell which addresses are present, packed in bit order: 0 is the
// destination, 1 the gateway, 2 the netmask. Those before a wanted one have to be stepped over
// even when unused.
std::optional<RawRoute> read_route(const Header& header, std::span<const std::uint8_t> message) {
  std::span<const std::uint8_t> slots[8];
  bool present[8] = {};
  std::size_t offset = kHeaderLength;
  for (int slot = 0; slot < 8; ++slot) {
    if (!(header.addrs & (1u << slot))) continue;
    if (offset + 16 > message.size()) return std::nullopt;
    const std::uint8_t length = message[offset];
    // The view is widened to 16 bytes where the message allows, so it may run into the next
    // address. Readers must therefore honour the length byte, and the offset advances by that
    // length, not by the view's size.
    slots[slot] = message.subspan(
        offset, std::min<std::size_t>(std::max<std::size_t>(length, 16), message.size() - offset));
    present[slot] = true;
    offset += rounded(length);
  }
  if (!present[0]) return std::nullopt;
  const auto destination = ip_of(slots[0]);
  if (!destination) return std::nullopt;
  RawRoute route;
  route.if_index = header.index;
  route.flags = header.flags;
  route.destination = *destination;
  const bool v6 = destination->is_v6();
  // Without a netmask the route is for a single host.
  route.prefix = v6 ? 128 : 32;
  if (present[2]) {
    const auto mask = slots[2];
    route.prefix = 0;
    // A netmask of length 0 stands for no ones at all, the mask of a default route.
    if (mask[0] != 0) {
      const std::size_t start = v6 ? 8 : 4;
      // Trailing zero bytes of a mask may be left out, so its own length bounds the loop. An IPv4
      // mask of length 7 holding ff ff f0 counts 8 + 8 + 4 and gives 20.
      const std::size_t end =
          std::min<std::size_t>({mask[0], mask.size(), start + (v6 ? 16u : 4u)});
      for (std::size_t i = start; i < end; ++i) {
        const int ones = std::countl_one(mask[i]);
        route.prefix = static_cast<std::uint8_t>(route.prefix + ones);
        if (ones < 8) break;
      }
    }
  }
  // A gateway that is not an IP address leaves the field empty but keeps the route.
  if (present[1]) route.gateway = ip_of(slots[1]);
  return route;
}

// Recognises addresses by family instead of by the header's bits and keeps the first usable IP and
// the first usable MAC. An entry lacking either is dropped.
std::optional<NeighborEntry> read_neighbor(const Header& header,
                                           std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderLength + 16) return std::nullopt;
  std::optional<asio::ip::address> ip;
  std::uint32_t scope = 0;
  std::optional<MacAddr> mac;
  std::uint16_t link_index = 0;
  for (std::size_t offset = kHeaderLength; offset + 16 <= message.size();) {
    const auto sa = message.subspan(offset);
    const std::uint8_t length = sa[0];
    const std::uint8_t family = sa[1];
    // The MAC follows the interface name, whose length is in byte 5: with a three-letter name it
    // starts at 8 + 3 = 11. Name and address together must fit the stated length and the message.
    if (family == kAfLink && !mac && length >= 20 && sa[6] >= 6 &&
        8u + sa[5] + sa[6] <= std::min<std::size_t>(length, sa.size())) {
      MacAddr bytes;
      std::memcpy(bytes.data(), sa.data() + 8 + sa[5], 6);
      mac = bytes;
      link_index = u16_at(sa, 2);
    } else if (!ip && (family == kAfInet || family == kAfInet6)) {
      ip = ip_of(sa.first(std::min<std::size_t>(length, sa.size())));
      // Byte 24 is in range because ip_of accepts an IPv6 address only with 28 bytes present.
      if (ip && ip->is_v6()) scope = u32_at(sa, 24);
    }
    offset += rounded(length);
  }
  if (!ip || !mac) return std::nullopt;
  NeighborEntry entry;
  // The link-layer address names the interface first, then the IPv6 scope, then the header; 0
  // means not given in the first two.
  entry.if_index = link_index != 0 ? link_index : scope != 0 ? scope : header.index;
  entry.ip = *ip;
  entry.mac_addr = *mac;
  return entry;
}

}  // namespace

std::expected<std::vector<RawRoute>, int> parse_route_dump(std::span<const std::uint8_t> dump) {
  std::vector<RawRoute> routes;
  auto walked =
      for_each_message(dump, [&](const Header& header, std::span<const std::uint8_t> message) {
        // Cloned routes are left out before their addresses are read.
        if (header.flags & kRtfWasCloned) return;
        if (auto route = read_route(header, message)) routes.push_back(std::move(*route));
      });
  if (!walked) return std::unexpected(walked.error());
  return routes;
}

std::expected<std::vector<NeighborEntry>, int> parse_neighbor_dump(
    std::span<const std::uint8_t> dump) {
  std::vector<NeighborEntry> entries;
  auto walked =
      for_each_message(dump, [&](const Header& header, std::span<const std::uint8_t> message) {
        if (auto entry = read_neighbor(header, message)) entries.push_back(std::move(*entry));
      });
  if (!walked) return std::unexpected(walked.error());
  return entries;
}

std::map<std::uint32_t, ostrel::net::device::NetworkDevice> gateway_map(
    const std::vector<RawRoute>& routes, const std::vector<NeighborEntry>& v4_neighbors,
    const std::vector<NeighborEntry>& v6_neighbors) {
  // Later entries for the same key replace earlier ones. IPv6 keys include the interface, since
  // the same link-local address, say fe80::1, can exist on several links.
  std::map<asio::ip::address, MacAddr> v4_table;
  for (const auto& entry : v4_neighbors) v4_table[entry.ip] = entry.mac_addr;
  std::map<std::pair<std::uint32_t, asio::ip::address>, MacAddr> v6_table;
  for (const auto& entry : v6_neighbors) v6_table[{entry.if_index, entry.ip}] = entry.mac_addr;

  struct Group {
    ostrel::net::device::NetworkDevice device;
    std::optional<MacAddr> v4_mac, v6_mac;
  };
  std::map<std::uint32_t, Group> groups;
  for (const auto& route : routes) {
    // Only default routes through a gateway with a readable IP address count.
    if (route.prefix != 0 || !(route.flags & kRtfGateway) || !route.gateway) continue;
    // Creates the group before any neighbour lookup, so an interface whose gateway has no
    // neighbour entry is still reported.
    Group& group = groups[route.if_index];
    const auto& gateway = *route.gateway;
    if (gateway.is_v4()) {
      auto& list = group.device.ipv4_addrs;
      if (std::ranges::find(list, gateway.to_v4()) == list.end()) list.push_back(gateway.to_v4());
      // With several gateways in one family, the last one found among the neighbours supplies the
      // MAC.
      if (auto hit = v4_table.find(gateway); hit != v4_table.end()) group.v4_mac = hit->second;
    } else {
      auto& list = group.device.ipv6_addrs;
      if (std::ranges::find(list, gateway.to_v6()) == list.end()) list.push_back(gateway.to_v6());
      if (auto hit = v6_table.find({route.if_index, gateway}); hit != v6_table.end())
        group.v6_mac = hit->second;
    }
  }
  std::map<std::uint32_t, ostrel::net::device::NetworkDevice> out;
  for (auto& [index, group] : groups) {
    // An IPv4 gateway's MAC is preferred to an IPv6 one whatever the route order; all zeros when
    // neither was found.
    group.device.mac_addr = group.v4_mac ? *group.v4_mac : group.v6_mac ? *group.v6_mac : MacAddr{};
    out.emplace(index, std::move(group.device));
  }
  return out;
}

}  // namespace ostrel::os::darwin::route
