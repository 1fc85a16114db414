/*
 * Turns rtnetlink messages into routing-socket messages and, on top of that, finds the interface
 * of the default route. A buffer is walked message by message; each route, address or link message
 * is checked for its fixed header, copied out, and its attributes fill the slots of the result,
 * while anything else is dropped. Fetching the routing table runs one kernel dump per family
 * through the same translation, keeping unicast routes of the main table, and hands the list to
 * the default-route rule. Apart from this, a small memory of links is compared with each link
 * message to report real changes. The error type's constructors and printed forms close the file.
 */
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ostrel/netlink.hpp"
#include "quorvel/log/log.hpp"
#include "veyra/interfaces/bsd.hpp"
#include "veyra/interfaces/netlink_routes.hpp"

namespace veyra::interfaces::bsd {

namespace {

namespace nl = ostrel::os::gnu_linux::netlink;

quorvel::log::Logger& logger() {
  return quorvel::log::logger("veyra::interfaces::bsd");
}

// Family and length must agree, or the result is empty and callers leave out the address. The
// family is compared with this system's AF_INET6, not with kAfInet6, which is macOS's number. The
// bytes are copied as they stand, since both netlink and asio keep addresses in network order.
std::optional<Addr> address_of(std::uint8_t family, nl::Bytes value) {
  if (family == AF_INET && value.size() == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), 4);
    return Inet4Addr{asio::ip::address_v4(bytes)};
  }
  if (family == AF_INET6 && value.size() == 16) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), value.data(), 16);
    return Inet6Addr{asio::ip::address_v6(bytes), 0};
  }
  return std::nullopt;
}

// Sets the leading `prefix` bits, highest bit of each byte first: for IPv4 and prefix 20, bytes 0
// and 1 become 255, byte 2 gets 0x80, 0x40, 0x20 and 0x10, that is 240, and the mask is
// 255.255.240.0. A family other than AF_INET6 gets an IPv4 mask.
Addr mask_of(std::uint8_t family, std::uint8_t prefix) {
  const std::size_t width = family == AF_INET6 ? 16 : 4;
  std::array<std::uint8_t, 16> bytes{};
  // The prefix comes from the message and can be up to 255, so it is cut to the family's width;
  // without that, prefix 200 would write to byte 24, past the array.
  for (std::size_t bit = 0; bit < std::min<std::size_t>(prefix, width * 8); ++bit)
    bytes[bit / 8] |= 0x80 >> (bit % 8);
  if (family == AF_INET6) return Inet6Addr{asio::ip::address_v6(bytes), 0};
  return Inet4Addr{asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]})};
}

// The kernel leaves RTA_DST out of a default route, so a route starts from this address and a
// destination attribute replaces it.
Addr unspecified(std::uint8_t family) {
  if (family == AF_INET6) return Inet6Addr{};
  return Inet4Addr{};
}

struct Nexthop {
  std::uint32_t index = 0;
  std::optional<Addr> gateway;
};

// The first rtnexthop of an RTA_MULTIPATH value, with its gateway if it names one.
std::optional<Nexthop> first_nexthop(std::uint8_t family, nl::Bytes value) {
  if (value.size() < sizeof(rtnexthop)) return std::nullopt;
  rtnexthop hop;
  std::memcpy(&hop, value.data(), sizeof hop);
  // rtnh_len covers the hop's header and its own attributes. The lower bound makes sure the header
  // is inside, the upper one keeps value.first() below within the buffer.
  if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > value.size()) return std::nullopt;
  Nexthop out;
  out.index = static_cast<std::uint32_t>(hop.rtnh_ifindex);
  // Only this hop's bytes are walked, so the gateway of a second hop can't be taken for the first
  // one's.
  nl::for_each_attribute(value.first(hop.rtnh_len), sizeof(rtnexthop),
                         [&](std::uint16_t type, nl::Bytes attribute) {
                           if (type == RTA_GATEWAY) out.gateway = address_of(family, attribute);
                         });
  return out;
}

// Gives nothing for a payload shorter than rtmsg, for a family other than IPv4 or IPv6, and for a
// route that `tables` leaves out.
std::optional<WireMessage> route_of(const nl::Message& message, netlink::Origin origin,
                                    netlink::Tables tables) {
  if (message.payload.size() < sizeof(rtmsg)) return std::nullopt;
  rtmsg header;
  std::memcpy(&header, message.payload.data(), sizeof header);
  if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return std::nullopt;
  RouteMessage route;
  // The origin is asked first because the kernel answers a dump with RTM_NEWROUTE too; by message
  // type alone, a dumped route would look like an added one.
  route.type = origin == netlink::Origin::dump ? kRtmGet
               : message.type == RTM_NEWROUTE  ? kRtmAdd
                                               : kRtmDelete;
  route.addrs[kDst] = unspecified(header.rtm_family);
  route.addrs[kNetmask] = mask_of(header.rtm_family, header.rtm_dst_len);
  // rtm_table has only 8 bits. A table such as 1000 is told in RTA_TABLE, which overrides this
  // value during the walk, so the table can be judged only after all attributes were read.
  std::uint32_t table = header.rtm_table;
  std::optional<Nexthop> multipath;
  nl::for_each_attribute(message.payload, sizeof(rtmsg), [&](std::uint16_t type, nl::Bytes value) {
    if (type == RTA_TABLE && value.size() == 4) std::memcpy(&table, value.data(), 4);
    if (type == RTA_OIF && value.size() == 4) std::memcpy(&route.index, value.data(), 4);
    if (type == RTA_DST) {
      if (auto address = address_of(header.rtm_family, value)) route.addrs[kDst] = *address;
    }
    // The flag is set only with an address that could be read. The two steps after the walk rely
    // on it: each acts only while the route has no gateway yet.
    if (type == RTA_GATEWAY) {
      if (auto address = address_of(header.rtm_family, value)) {
        route.addrs[kGateway] = *address;
        route.flags |= kRtfGateway;
      }
    }
    if (type == RTA_MULTIPATH && !multipath) multipath = first_nexthop(header.rtm_family, value);
  });
  // A multipath route goes out through its first nexthop, the one a routing socket would
  // report as the route's own.
  if (multipath && !(route.flags & kRtfGateway)) {
    // An RTA_OIF of the route itself wins over the hop's index. With no RTA_OIF and hops through
    // interfaces 3 and 4, the route gets index 3.
    if (!route.index) route.index = multipath->index;
    if (multipath->gateway) {
      route.addrs[kGateway] = *multipath->gateway;
      route.flags |= kRtfGateway;
    }
  }
  // A default route without a gateway (a PPP or VPN link's "default dev wg0") sends the
  // default traffic into its device: read it as a route through that device, its link as
  // the gateway, so that the default-route rule finds it.
  if (header.rtm_dst_len == 0 && !(route.flags & kRtfGateway) && route.index != 0) {
    // LinkAddr holds a 16-bit index; the full 32-bit one stays in route.index, which is the one to
    // use for finding the interface.
    route.addrs[kGateway] = LinkAddr{static_cast<std::uint16_t>(route.index), std::nullopt, {}};
    route.flags |= kRtfGateway;
  }
  // Policy tables (a VPN's, a container runtime's) may hold defaults of their own, and a
  // dump can list them before the main table's.
  if (tables == netlink::Tables::main_unicast_only &&
      (table != RT_TABLE_MAIN || header.rtm_type != RTN_UNICAST))
    return std::nullopt;
  return WireMessage{std::move(route)};
}

// Gives nothing when the index has no interface now, for example because the link went away after
// the message was sent.
std::optional<std::string> kernel_name(std::uint32_t index) {
  char buffer[IF_NAMESIZE] = {};
  if (!::if_indextoname(index, buffer)) return std::nullopt;
  return std::string(buffer);
}

LinkAddr link_of(std::uint32_t index, std::optional<std::string> name,
                 const netlink::InterfaceNames& names) {
  LinkAddr link;
  link.index = static_cast<std::uint16_t>(index);
  // The lookup runs only when the message gave no name, which spares a kernel call and keeps the
  // name of a link that is already gone.
  if (!name) name = names(index);
  link.name = std::move(name);
  return link;
}

std::optional<WireMessage> address_message_of(const nl::Message& message,
                                              const netlink::InterfaceNames& names) {
  if (message.payload.size() < sizeof(ifaddrmsg)) return std::nullopt;
  ifaddrmsg header;
  std::memcpy(&header, message.payload.data(), sizeof header);
  InterfaceAddr out;
  out.type = message.type == RTM_NEWADDR ? kRtmNewAddr : kRtmDelAddr;
  out.index = header.ifa_index;
  std::optional<std::string> label;
  nl::for_each_attribute(
      message.payload, sizeof(ifaddrmsg), [&](std::uint16_t type, nl::Bytes value) {
        if (type == IFA_ADDRESS || (type == IFA_LOCAL && header.ifa_family == AF_INET)) {
          if (auto address = address_of(header.ifa_family, value)) out.addrs[kIfa] = *address;
        }
        if (type == IFA_LABEL && !value.empty()) {
          // The value normally carries its terminating zero, but the length limit holds even when
          // it doesn't: the five bytes of "eth0" and its zero give a name of four characters.
          label = std::string(reinterpret_cast<const char*>(value.data()),
                              strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
        }
      });
  out.addrs[kNetmask] = mask_of(header.ifa_family, header.ifa_prefixlen);
  out.addrs[kIfp] = link_of(header.ifa_index, std::move(label), names);
  return WireMessage{std::move(out)};
}

std::optional<WireMessage> link_message_of(const nl::Message& message,
                                           const netlink::InterfaceNames& names) {
  if (message.payload.size() < sizeof(ifinfomsg)) return std::nullopt;
  ifinfomsg header;
  std::memcpy(&header, message.payload.data(), sizeof header);
  std::optional<std::string> name;
  nl::for_each_attribute(
      message.payload, sizeof(ifinfomsg), [&](std::uint16_t type, nl::Bytes value) {
        if (type == IFLA_IFNAME && !value.empty()) {
          name = std::string(reinterpret_cast<const char*>(value.data()),
                             strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
        }
      });
  InterfaceInfo info;
  // A new and a deleted link both become this type, so the result alone doesn't tell a removal;
  // LinkChanges::learn looks at the netlink type for that.
  info.type = kRtmIfInfo;
  info.flags = header.ifi_flags;
  info.index = static_cast<std::uint32_t>(header.ifi_index);
  // This stays empty when the message has no name, while the link address below may still get one
  // from `names`. The name is copied because the next line needs it too.
  info.name = name;
  info.addrs[kIfp] = link_of(info.index, name, names);
  return WireMessage{std::move(info)};
}

}  // namespace

namespace netlink {

std::vector<WireMessage> translate(std::span<const std::uint8_t> buffer, Origin origin,
                                   Tables tables) {
  static const InterfaceNames kernel = kernel_name;
  return translate(buffer, origin, tables, kernel);
}

// Results keep the order of the buffer. `tables` reaches only the route case, so address and link
// messages come out the same whichever tables are kept.
std::vector<WireMessage> translate(std::span<const std::uint8_t> buffer, Origin origin,
                                   Tables tables, const InterfaceNames& names) {
  std::vector<WireMessage> out;
  nl::for_each_message(buffer, [&](const nl::Message& message) {
    std::optional<WireMessage> translated;
    switch (message.type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        translated = route_of(message, origin, tables);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        translated = address_message_of(message, names);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        translated = link_message_of(message, names);
        break;
      default:
        break;
    }
    if (translated) out.push_back(std::move(*translated));
  });
  return out;
}

void LinkChanges::learn(std::span<const std::uint8_t> buffer, std::vector<WireMessage>& out) {
  nl::for_each_message(buffer, [&](const nl::Message& message) {
    if (message.type != RTM_NEWLINK && message.type != RTM_DELLINK) return;
    if (message.payload.size() < sizeof(ifinfomsg)) return;
    ifinfomsg header;
    std::memcpy(&header, message.payload.data(), sizeof header);
    // However many properties differ, one link message appends at most one route message.
    bool changed = false;
    if (message.type == RTM_DELLINK) {
      // Removing a link that was never learned, or was already removed, is no change.
      changed = links_.erase(header.ifi_index) > 0;
    } else {
      // An entry already known is kept for comparison. A link seen for the first time counts as
      // changed whatever its flags are, so learning a dump into an empty map reports every link in
      // it.
      auto [link, added] = links_.try_emplace(header.ifi_index);
      changed = added || link->second.flags != header.ifi_flags;
      link->second.flags = header.ifi_flags;
      nl::for_each_attribute(
          message.payload, sizeof(ifinfomsg), [&](std::uint16_t type, nl::Bytes value) {
            // Only attributes present in the message are compared and stored; one that is absent
            // keeps its learned value and counts as no change. Names are compared as raw bytes,
            // including any terminating zero.
            std::vector<std::uint8_t>* known = type == IFLA_ADDRESS  ? &link->second.address
                                               : type == IFLA_IFNAME ? &link->second.name
                                                                     : nullptr;
            if (!known) return;
            if (!std::ranges::equal(*known, value)) changed = true;
            known->assign(value.begin(), value.end());
          });
    }
    if (!changed) return;
    RouteMessage route;
    route.type = kRtmChange;
    route.index = static_cast<std::uint32_t>(header.ifi_index);
    out.push_back(WireMessage{std::move(route)});
  });
}

void LinkChanges::relearn(std::span<const std::uint8_t> dump) {
  // Clearing first also drops links that vanished unnoticed, as the dump can't name them. Every
  // link then looks new to learn(), so the messages it appends say nothing about changes and are
  // thrown away.
  links_.clear();
  std::vector<WireMessage> ignored;
  learn(dump, ignored);
}

}  // namespace netlink

std::optional<std::vector<RouteMessage>> parse_routing_table(std::span<const std::uint8_t> dump) {
  auto messages = parse_rib(kNetRtDump, dump);
  if (!messages) {
    logger().warn("parse_rib failed: {}", messages.error().to_string());
    return std::nullopt;
  }
  std::vector<RouteMessage> routes;
  for (auto& message : *messages) {
    if (auto* route = std::get_if<RouteMessage>(&message)) routes.push_back(std::move(*route));
  }
  return routes;
}

std::optional<std::vector<RouteMessage>> fetch_routing_table() {
  std::vector<RouteMessage> routes;
  // If either family's dump fails, the whole table is given up, so callers never get one family's
  // routes as if they were all. IPv4 routes come first in the list, which matters to a rule that
  // takes the first match.
  for (std::uint8_t family : {AF_INET, AF_INET6}) {
    auto dump = nl::dump(RTM_GETROUTE, family);
    if (!dump) {
      logger().warn("fetch_rib failed: {}", RouteError::io(dump.error(), "rtnetlink").to_string());
      return std::nullopt;
    }
    for (auto& message :
         netlink::translate(*dump, netlink::Origin::dump, netlink::Tables::main_unicast_only)) {
      if (auto* route = std::get_if<RouteMessage>(&message)) routes.push_back(std::move(*route));
    }
  }
  return routes;
}

// Nothing means either that the table could not be fetched, which was logged, or that it holds no
// default route; callers can't tell the two apart.
std::optional<std::uint32_t> default_route_interface_index() {
  auto routes = fetch_routing_table();
  if (!routes) return std::nullopt;
  return default_route_index(*routes);
}

// `at` is a default argument, evaluated where the caller stands, so the location names the place
// of the failure and not this function. The values follow the field order of RouteError.
RouteError RouteError::message_mismatch(std::source_location at) {
  return {Kind::MessageMismatch, 0, {}, {}, at};
}
RouteError RouteError::message_too_short(std::source_location at) {
  return {Kind::MessageTooShort, 0, {}, {}, at};
}
RouteError RouteError::invalid_message(std::source_location at) {
  return {Kind::InvalidMessage, 0, {}, {}, at};
}
RouteError RouteError::invalid_address(std::source_location at) {
  return {Kind::InvalidAddress, 0, {}, {}, at};
}
RouteError RouteError::invalid_rib_type(int rib_type, std::source_location at) {
  return {Kind::InvalidRibType, rib_type, {}, {}, at};
}
RouteError RouteError::io(std::error_code source, std::string name, std::source_location at) {
  return {Kind::Io, 0, source, std::move(name), at};
}

std::string RouteError::message() const {
  switch (kind) {
    case Kind::MessageMismatch:
      return "message mismatch";
    case Kind::MessageTooShort:
      return "message too short";
    case Kind::InvalidMessage:
      return "invalid message";
    case Kind::InvalidAddress:
      return "invalid address";
    case Kind::InvalidRibType:
      return fmt::format("invalid rib type {}", rib_type);
    case Kind::Io:
      return fmt::format("io error calling '{}'", name);
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

std::string RouteError::to_string() const {
  if (kind == Kind::Io) return fmt::format("{}: {}", message(), source.message());
  return message();
}

std::string RouteError::debug_string() const {
  // Indexed by the value of `kind`, so the order must follow the enumeration Kind, and a new kind
  // needs its name at the same position.
  static constexpr const char* names[] = {"MessageMismatch", "MessageTooShort", "InvalidMessage",
                                          "InvalidAddress",  "InvalidRibType",  "Io"};
  std::string fields;
  if (kind == Kind::InvalidRibType) fields = fmt::format(" {{ rib_type: {} }}", rib_type);
  if (kind == Kind::Io)
    fields = fmt::format(" {{ source: {}, name: \"{}\" }}", source.message(), name);
  return fmt::format("{}{} at {}:{}", names[static_cast<int>(kind)], fields, location.file_name(),
                     location.line());
}

}  // namespace veyra::interfaces::bsd
