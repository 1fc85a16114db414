/*
 * Builds the Linux list of network interfaces and marks the one that outgoing traffic would use.
 * unix_interfaces walks the getifaddrs result, where one interface may appear once per address,
 * and hands each item to add_entry as a WalkEntry. get_interfaces then enriches the records in
 * passes: index and link speed first, then type, names, DHCP state and gateway, and last the
 * default flag with its DNS servers. The order matters because gateways and the default interface
 * are looked up by index. The default is found by asking the kernel which source address it would
 * pick, then matching that address against the finished list.
 */
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>  // SIOCGIFMTU
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <asio/ip/udp.hpp>

#include "ostrel/gnu_linux.hpp"
#include "quorvel/sys/socket.hpp"
#include "quorvel/text/utf8.hpp"

namespace ostrel::os::gnu_linux {

namespace {

using namespace ostrel::interface::interface;
using unix::interface::Ipv6Entry;
using unix::interface::WalkEntry;

// The socket is only a handle for the ioctl. IFNAMSIZ is 16 and includes the terminating NUL, so
// 15 bytes is the longest name accepted; memcpy copies no terminator, and the zeroed ifreq
// provides it.
std::optional<std::uint32_t> mtu_of(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return std::nullopt;
  const auto socket = quorvel::sys::open_udp_socket(AF_INET);
  if (!socket) return std::nullopt;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (!quorvel::sys::interface_ioctl(socket->get(), SIOCGIFMTU, &ifr) || ifr.ifr_mtu <= 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(ifr.ifr_mtu);
}

// A missing mask, or one of another family, is passed on as four zero bytes for IPv4 and IPv6
// alike, so the caller gets what contiguous_prefix makes of an all-zero mask.
std::optional<std::uint8_t> prefix_of(const sockaddr* mask, int family) {
  if (!mask || mask->sa_family != family) {
    const std::uint8_t zero[16] = {};
    return unix::interface::contiguous_prefix(zero, 4);
  }
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
    return unix::interface::contiguous_prefix(reinterpret_cast<const std::uint8_t*>(&in->sin_addr),
                                              4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
  return unix::interface::contiguous_prefix(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr),
                                            16);
}

// Each item yields an entry. Name, index and flags are set before any early return, so an item
// with no address, or with a netmask that gives no prefix, still reports its interface and only
// lacks the address.
WalkEntry entry_of(const ifaddrs& item, const Ipv6FlagTable& flag_table) {
  WalkEntry entry;
  entry.name = quorvel::text::replace_ill_formed(item.ifa_name);
  entry.index = ::if_nametoindex(item.ifa_name);
  entry.flags = item.ifa_flags;
  const sockaddr* address = item.ifa_addr;
  if (!address) return entry;
  if (address->sa_family == AF_PACKET) {
    const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
    // MacAddr is filled with exactly six bytes, so link layers with another hardware address
    // length leave mac unset.
    if (link->sll_halen == 6) {
      MacAddr mac;
      std::memcpy(mac.data(), link->sll_addr, 6);
      entry.mac = mac;
    }
    entry.type = type_from_arphrd(link->sll_hatype);
    entry.mtu = mtu_of(entry.name);
    // Only for AF_PACKET items does ifa_data point to an rtnl_link_stats, so this cast must stay
    // inside this branch.
    if (item.ifa_data) {
      const auto* stats = static_cast<const rtnl_link_stats*>(item.ifa_data);
      entry.counters = Counters{stats->rx_bytes, stats->tx_bytes, std::chrono::system_clock::now()};
    }
  } else if (address->sa_family == AF_INET) {
    const auto prefix = prefix_of(item.ifa_netmask, AF_INET);
    if (!prefix) return entry;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in->sin_addr, 4);
    entry.address = Ipv4Net{asio::ip::address_v4(bytes), *prefix};
  } else if (address->sa_family == AF_INET6) {
    const auto prefix = prefix_of(item.ifa_netmask, AF_INET6);
    if (!prefix) return entry;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, 16);
    Ipv6Entry v6;
    v6.net = Ipv6Net{asio::ip::address_v6(bytes), *prefix};
    v6.scope_id = unix::interface::recorded_scope_id(v6.net.addr, in6->sin6_scope_id, entry.index);
    // The key needs the index as well as the address, since two interfaces may hold the same
    // link-local address. Both this lookup and parse_if_inet6 build the address from its 16 bytes
    // with scope zero; address_v6 compares scope ids too, so a scoped key would find nothing.
    if (auto found = flag_table.find({entry.index, v6.net.addr}); found != flag_table.end())
      v6.flags = found->second;
    entry.address = v6;
  }
  return entry;
}

}  // namespace

std::vector<Interface> unix_interfaces(const Ipv6FlagTable& flag_table) {
  std::vector<Interface> list;
  ifaddrs* items = nullptr;
  // A failed walk returns an empty list, which callers cannot tell from a host without interfaces.
  if (::getifaddrs(&items) != 0) return list;
  for (const ifaddrs* item = items; item; item = item->ifa_next) {
    unix::interface::add_entry(list, entry_of(*item, flag_table));
  }
  ::freeifaddrs(items);
  return list;
}

}  // namespace ostrel::os::gnu_linux

namespace ostrel::net::ip {

namespace {

// Connecting a UDP socket sends no packet. It makes the kernel choose a route and fix the source
// address, which is then read back from the socket. With no route to the target the connect fails
// and the result is empty.
std::optional<asio::ip::address> probe(const asio::ip::udp::endpoint& bind,
                                       const asio::ip::udp::endpoint& target) {
  namespace sys = quorvel::sys;
  const auto socket = sys::open_udp_socket(bind.protocol().family());
  if (!socket) return std::nullopt;
  const int fd = socket->get();
  if (!sys::bind_socket(fd, bind.data(), static_cast<socklen_t>(bind.size())) ||
      !sys::connect_socket(fd, target.data(), static_cast<socklen_t>(target.size())))
    return std::nullopt;
  const auto storage = sys::socket_local_address(fd);
  if (!storage) return std::nullopt;
  asio::ip::udp::endpoint local;
  // The copy is limited to the family's own sockaddr, 16 bytes for IPv4 and 28 for IPv6. A whole
  // sockaddr_storage is 128 bytes and would overrun the endpoint.
  std::memcpy(local.data(), &*storage,
              storage->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  asio::ip::address out = local.address();
  // Equality on address_v6 includes the scope id, so a link-local result that kept its scope would
  // not match the scope-free addresses entry_of builds.
  if (out.is_v6()) {
    auto v6 = out.to_v6();
    v6.scope_id(0);
    out = v6;
  }
  return out;
}

}  // namespace

// IPv6 is probed only when IPv4 gives no answer. The targets need not exist, because only the
// routing decision for them counts.
std::optional<asio::ip::address> get_local_ipaddr() {
  using asio::ip::udp;
  if (auto v4 = probe(udp::endpoint(asio::ip::address_v4::any(), 0),
                      udp::endpoint(asio::ip::make_address("10.254.254.254"), 1))) {
    return v4;
  }
  return probe(udp::endpoint(asio::ip::address_v6::any(), 0),
               udp::endpoint(asio::ip::make_address("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1));
}

}  // namespace ostrel::net::ip

namespace ostrel::interface {

namespace {

// An unreadable file gives empty text, so parse_if_inet6 returns an empty table and IPv6 addresses
// are still listed, just without flags from it.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

template <class Net, class Address>
bool contains(const Net& net, const Address& address) {
  const auto a = net.addr.to_bytes();
  const auto b = address.to_bytes();
  for (std::size_t bit = 0; bit < net.prefix; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> pick_default_iface_index(const std::vector<interface::Interface>& list,
                                                      const asio::ip::address& address) {
  for (const auto& record : list) {
    if (address.is_v4() &&
        std::ranges::find(record.ipv4_addrs, address.to_v4(), &interface::Ipv4Net::addr) !=
            record.ipv4_addrs.end()) {
      return record.index;
    }
    if (address.is_v6() &&
        std::ranges::find(record.ipv6_addrs, address.to_v6(), &interface::Ipv6Net::addr) !=
            record.ipv6_addrs.end()) {
      return record.index;
    }
  }
  for (const auto& record : list) {
    if (address.is_v4() && std::ranges::any_of(record.ipv4_addrs, [&](const auto& net) {
          return contains(net, address.to_v4());
        })) {
      return record.index;
    }
    if (address.is_v6() && std::ranges::any_of(record.ipv6_addrs, [&](const auto& net) {
          return contains(net, address.to_v6());
        })) {
      return record.index;
    }
  }
  return std::nullopt;
}

std::vector<interface::Interface> get_interfaces(const Roots& roots) {
  namespace linux_os = ostrel::os::gnu_linux;
  namespace darwin = ostrel::os::darwin;
  auto list =
      linux_os::unix_interfaces(linux_os::parse_if_inet6(read_file(roots.proc + "/net/if_inet6")));
  for (auto& record : list) {
    // Index 0 is what if_nametoindex returns on failure, so the lookup is repeated here, before
    // the index serves as the key for the gateway map.
    if (record.index == 0) record.index = ::if_nametoindex(record.name.c_str());
    if (auto speed = linux_os::get_link_speed(record.name)) {
      record.tx_speed_bps = record.rx_speed_bps = speed->bps;
      record.media_autoselect = speed->autoselect;
    }
  }
  const auto gateways = linux_os::get_gateway_map();
  const auto configured = os::macos::sc::interface_metadata(roots.plists);
  // The type is settled from general to specific: by name, then from sysfs, then from the
  // configured service. Each refine step receives the type found so far, so swapping them can
  // change the result.
  for (auto& record : list) {
    if (auto by_name = darwin::types::interface_type_by_name(record.name))
      record.if_type = *by_name;
    const auto metadata = linux_os::read_metadata(roots.sys, record.name);
    if (metadata.type_name) {
      record.if_type = darwin::types::refine_by_metadata(
          record.if_type, darwin::types::from_sc_type_name(*metadata.type_name));
    }
    record.display_name = metadata.display_name;
    record.backing = metadata.backing;
    if (auto sc = configured.find(record.name); sc != configured.end()) {
      if (auto type = sc->second.if_type())
        record.if_type = darwin::types::refine_by_metadata(record.if_type, *type);
      record.display_name = sc->second.display_name;
      record.ipv4_dhcp = sc->second.ipv4_dhcp;
      record.ipv6_dhcp = sc->second.ipv6_dhcp;
    }
    if (auto gateway = gateways.find(record.index); gateway != gateways.end())
      record.gateway = gateway->second;
  }
  // Without a local address, or without a record that matches it, no interface is marked default
  // and DNS servers are left unfilled.
  if (auto local = ostrel::net::ip::get_local_ipaddr()) {
    if (auto index = pick_default_iface_index(list, *local)) {
      auto record = std::ranges::find(list, *index, &interface::Interface::index);
      if (record != list.end()) {
        record->is_default = true;
        record->dns_servers = linux_os::get_system_dns_conf(roots.resolv_conf);
      }
    }
  }
  return list;
}

}  // namespace ostrel::interface
