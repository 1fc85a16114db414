#pragma once
// This system's sources for the enumeration: getifaddrs, /proc/net/if_inet6, sysfs, ethtool
// and rtnetlink in place of the macOS ioctls, sysctl dumps and SystemConfiguration.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/darwin.hpp"
#include "ostrel/interface.hpp"
#include "ostrel/netlink.hpp"

namespace ostrel::os::gnu_linux {

using ostrel::interface::interface::Interface;
using ostrel::interface::interface::Ipv6AddrFlags;
using ostrel::interface::types::InterfaceType;

// (interface index, address) -> flags, from the text of /proc/net/if_inet6.
using Ipv6FlagTable = std::map<std::pair<std::uint32_t, asio::ip::address_v6>, Ipv6AddrFlags>;
Ipv6FlagTable parse_if_inet6(std::string_view text);
// IFA_F_* flags: 0x01 temporary, 0x08 dadfailed (duplicated), 0x20 deprecated, 0x40
// tentative, 0x80 permanent; 0x04 is optimistic, which is not "duplicated".
Ipv6AddrFlags ipv6_flags_from_ifa(std::uint32_t ifa_flags);

// ARPHRD_* link type of an AF_PACKET entry.
InterfaceType type_from_arphrd(std::uint16_t hatype);

// The metadata that stands in for SystemConfiguration's: the alias as the display name and
// the sysfs device type ("bridge", "wlan", "wwan", a wireless folder) as the type text. An
// interface with a device link in sysfs is backed by hardware, one without by software.
struct Metadata {
  std::optional<std::string> display_name;
  std::optional<std::string> type_name;
  ostrel::interface::interface::Backing backing = ostrel::interface::interface::Backing::unknown;
};
Metadata read_metadata(const std::string& sys_root, const std::string& name);

struct LinkSpeed {
  std::optional<std::uint64_t> bps;
  std::optional<bool> autoselect;
};
// SIOCETHTOOL ETHTOOL_GLINKSETTINGS; nothing when the driver gives no speed.
std::optional<LinkSpeed> get_link_speed(const std::string& name);

// The main routing table's routes and the neighbour entries, from rtnetlink dumps.
std::vector<darwin::route::RawRoute> routes_from_dump(netlink::Bytes dump);
std::vector<darwin::route::NeighborEntry> neighbors_from_dump(netlink::Bytes dump);
std::map<std::uint32_t, ostrel::net::device::NetworkDevice> get_gateway_map();

// Name servers of a resolv.conf text. A word is an IP literal (with an optional zone) or a
// name given to `resolve`; one that is neither is reported on standard error and skipped.
using NameResolver = std::function<std::optional<asio::ip::address>(const std::string& name)>;
std::vector<asio::ip::address> parse_resolv_conf(std::string_view text,
                                                 const NameResolver& resolve);
std::optional<asio::ip::address> resolve_with_system(const std::string& name);
std::vector<asio::ip::address> get_system_dns_conf(const std::string& path);

// The getifaddrs walk with the IPv6 flags of `flags`.
std::vector<Interface> unix_interfaces(const Ipv6FlagTable& flags);

}  // namespace ostrel::os::gnu_linux
