/*
 * Decodes raw rtnetlink dumps of routes and neighbours and joins them into a map from interface
 * index to gateway device. get_gateway_map requests the dumps for both address families, the two
 * decoders filter the messages and turn them into plain records, and darwin::route::gateway_map
 * does the join. The decoders take only bytes and touch no socket, so they can run on any captured
 * dump.
 */
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "ostrel/gnu_linux.hpp"

namespace ostrel::os::gnu_linux {

namespace {

// The length must fit the family, 4 bytes for IPv4 or 16 for IPv6; anything else gives no address
// rather than a partly filled one.
std::optional<asio::ip::address> address_of(std::uint8_t family, netlink::Bytes value) {
  if (family == AF_INET && value.size() == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), 4);
    return asio::ip::address_v4(bytes);
  }
  if (family == AF_INET6 && value.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), 16);
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

asio::ip::address unspecified(std::uint8_t family) {
  if (family == AF_INET6) return asio::ip::address_v6();
  return asio::ip::address_v4();
}

}  // namespace

std::vector<darwin::route::RawRoute> routes_from_dump(netlink::Bytes dump) {
  std::vector<darwin::route::RawRoute> routes;
  netlink::for_each_message(dump, [&](const netlink::Message& message) {
    // The size test must precede the memcpy below, which reads a whole rtmsg from the payload.
    if (message.type != RTM_NEWROUTE || message.payload.size() < sizeof(rtmsg)) return;
    rtmsg header;
    std::memcpy(&header, message.payload.data(), sizeof header);
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return;
    if (header.rtm_type != RTN_UNICAST) return;
    // The header field has only 8 bits. Larger table numbers arrive in RTA_TABLE, which overrides
    // this value: for table 1000 the attribute holds 1000.
    std::uint32_t table = header.rtm_table;
    darwin::route::RawRoute route;
    route.destination = unspecified(header.rtm_family);
    route.prefix = header.rtm_dst_len;
    netlink::for_each_attribute(message.payload, sizeof(rtmsg),
                                [&](std::uint16_t type, netlink::Bytes value) {
                                  if (type == RTA_TABLE && value.size() == 4)
                                    std::memcpy(&table, value.data(), 4);
                                  if (type == RTA_OIF && value.size() == 4)
                                    std::memcpy(&route.if_index, value.data(), 4);
                                  if (type == RTA_DST) {
                                    if (auto address = address_of(header.rtm_family, value))
                                      route.destination = *address;
                                  }
                                  if (type == RTA_GATEWAY)
                                    route.gateway = address_of(header.rtm_family, value);
                                });
    // Policy tables (a VPN's, a container runtime's) may hold defaults of their own, and
    // the dump can list them before the main table's.
    if (table != RT_TABLE_MAIN) return;
    // A route without RTA_GATEWAY is directly connected; it is kept, but without this flag.
    if (route.gateway) route.flags |= darwin::route::kRtfGateway;
    routes.push_back(std::move(route));
  });
  return routes;
}

// Keeps only neighbours with both an IP address and a six-byte hardware address, since either half
// alone cannot tell a gateway's MAC.
std::vector<darwin::route::NeighborEntry> neighbors_from_dump(netlink::Bytes dump) {
  std::vector<darwin::route::NeighborEntry> entries;
  netlink::for_each_message(dump, [&](const netlink::Message& message) {
    if (message.type != RTM_NEWNEIGH || message.payload.size() < sizeof(ndmsg)) return;
    ndmsg header;
    std::memcpy(&header, message.payload.data(), sizeof header);
    // ndm_state is a bit mask. Failed and incomplete entries have no resolved hardware address,
    // and NOARP entries never went through resolution.
    if (header.ndm_state & (NUD_FAILED | NUD_INCOMPLETE | NUD_NOARP)) return;
    std::optional<asio::ip::address> ip;
    std::optional<darwin::MacAddr> mac;
    netlink::for_each_attribute(message.payload, sizeof(ndmsg),
                                [&](std::uint16_t type, netlink::Bytes value) {
                                  if (type == NDA_DST) ip = address_of(header.ndm_family, value);
                                  if (type == NDA_LLADDR && value.size() == 6) {
                                    darwin::MacAddr bytes;
                                    std::memcpy(bytes.data(), value.data(), 6);
                                    mac = bytes;
                                  }
                                });
    if (!ip || !mac) return;
    entries.push_back({static_cast<std::uint32_t>(header.ndm_ifindex), *ip, *mac});
  });
  return entries;
}

// Both route dumps must succeed, or the map is empty. A failed neighbour dump is milder: that
// family's list stays empty and the routes are still passed on.
std::map<std::uint32_t, ostrel::net::device::NetworkDevice> get_gateway_map() {
  auto routes_v4 = netlink::dump(RTM_GETROUTE, AF_INET);
  auto routes_v6 = netlink::dump(RTM_GETROUTE, AF_INET6);
  if (!routes_v4 || !routes_v6) return {};
  auto routes = routes_from_dump(*routes_v4);
  auto more = routes_from_dump(*routes_v6);
  routes.insert(routes.end(), more.begin(), more.end());
  std::vector<darwin::route::NeighborEntry> v4, v6;
  // Neighbours stay split by family because gateway_map takes them as separate arguments, while
  // the routes of both families share one list.
  if (auto dump = netlink::dump(RTM_GETNEIGH, AF_INET)) v4 = neighbors_from_dump(*dump);
  if (auto dump = netlink::dump(RTM_GETNEIGH, AF_INET6)) v6 = neighbors_from_dump(*dump);
  return darwin::route::gateway_map(routes, v4, v6);
}

}  // namespace ostrel::os::gnu_linux
