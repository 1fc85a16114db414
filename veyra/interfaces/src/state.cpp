/*
 * Builds a snapshot of the host's network interfaces, compares two snapshots, and prints them.
 * State::build reads the interface records, sorts their addresses into local_addresses, converts
 * each record with to_interface, and derives the IPv4, IPv6 and default route fields from the
 * result. Equality covers the whole state, whereas is_major_change ignores some fields and some
 * interfaces.
 */
#include "veyra/interfaces/state.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "veyra/interfaces/bsd.hpp"

namespace veyra::interfaces {

namespace {

constexpr std::uint32_t kIffUp = 0x1;
constexpr std::uint32_t kIffLoopback = 0x8;

// Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf pass.
bool ipv6_link_local(const asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

// The addresses whose change matters: no multicast, loopback or link-local ones.
std::vector<InterfaceNet> major_addresses(const Interface& interface) {
  std::vector<InterfaceNet> out;
  for (const auto& net : interface.addrs) {
    if (const auto* v6 = std::get_if<InterfaceNet::V6>(&net.value)) {
      const auto& address = v6->net.addr;
      if (address.is_multicast() || address.is_loopback() || ipv6_link_local(address)) continue;
    } else {
      const auto bytes = std::get<InterfaceNet::V4>(net.value).net.addr.to_bytes();
      if ((bytes[0] & 0xf0) == 0xe0 || (bytes[0] == 169 && bytes[1] == 254) || bytes[0] == 127)
        continue;
    }
    out.push_back(net);
  }
  return out;
}

// IPv4 sorts before IPv6. The families must be compared first, since to_v4 and to_v6 throw on an
// address of the other family.
bool ip_order(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

}  // namespace

namespace ostrel_impl {

// Puts IPv4 before IPv6 and sorts each by address bytes, so two snapshots do not differ merely
// because the system listed different addresses in another order.
Interface to_interface(ostrel::interface::interface::Interface record) {
  Interface out;
  out.name = std::move(record.name);
  out.index = record.index;
  out.flags = record.flags;
  out.mac_addr = record.mac_addr;
  out.backing = record.backing;
  // Each family sorted on its own before it goes into the variant: g++ 12 warns that
  // moving variants of both during the sort reads the other alternative's fields.
  std::vector<InterfaceNet::V4> v4;
  std::vector<InterfaceNet::V6> v6;
  for (const auto& net : record.ipv4_addrs) v4.push_back({net});
  // Address, scope and flags of one IPv6 entry share an index across three vectors. Entries
  // without all three are dropped: sizes 3, 3 and 2 give two addresses.
  const std::size_t count = std::min(
      {record.ipv6_addrs.size(), record.ipv6_scope_ids.size(), record.ipv6_addr_flags.size()});
  for (std::size_t i = 0; i < count; ++i) {
    v6.push_back({record.ipv6_addrs[i], record.ipv6_scope_ids[i], record.ipv6_addr_flags[i]});
  }
  std::ranges::stable_sort(v4, {},
                           [](const InterfaceNet::V4& net) { return net.net.addr.to_bytes(); });
  std::ranges::stable_sort(v6, {},
                           [](const InterfaceNet::V6& net) { return net.net.addr.to_bytes(); });
  out.addrs.reserve(v4.size() + v6.size());
  for (auto& net : v4) out.addrs.push_back({std::move(net)});
  for (auto& net : v6) out.addrs.push_back({std::move(net)});
  return out;
}

ip::LocalAddresses local_addresses(
    const std::vector<ostrel::interface::interface::Interface>& list) {
  std::vector<asio::ip::address> loopback, regular4, regular6, link_local4, unique_local6;
  auto add_v4 = [&](const asio::ip::address_v4& address, bool on_loopback) {
    const auto bytes = address.to_bytes();
    if (on_loopback || bytes[0] == 127) {
      loopback.emplace_back(address);
    } else if (bytes[0] == 169 && bytes[1] == 254) {
      link_local4.emplace_back(address);
    } else {
      regular4.emplace_back(address);
    }
  };
  for (const auto& record : list) {
    if (!(record.flags & kIffUp)) continue;
    const bool on_loopback = record.flags & kIffLoopback;
    for (const auto& net : record.ipv4_addrs) add_v4(net.addr, on_loopback);
    for (const auto& net : record.ipv6_addrs) {
      const auto& address = net.addr;
      if (address.is_v4_mapped()) {
        add_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, address), on_loopback);
      } else if (on_loopback || address.is_loopback()) {
        loopback.emplace_back(address);
      } else if (ipv6_link_local(address)) {
        continue;
      } else if ((address.to_bytes()[0] & 0xfe) == 0xfc) {
        unique_local6.emplace_back(address);
      } else {
        regular6.emplace_back(address);
      }
    }
  }
  if (regular4.empty() && regular6.empty()) {
    regular4 = std::move(link_local4);
    regular6 = std::move(unique_local6);
  }
  ip::LocalAddresses out;
  out.regular = std::move(regular4);
  out.regular.insert(out.regular.end(), regular6.begin(), regular6.end());
  std::ranges::sort(out.regular, ip_order);
  out.loopback = std::move(loopback);
  std::ranges::sort(out.loopback, ip_order);
  return out;
}

}  // namespace ostrel_impl

// Interfaces that are down are stored too, but do not count towards have_v4 or have_v6. Of two
// records with one name, the later replaces the earlier.
State State::build(const ostrel::interface::Roots& roots) {
  auto list = ostrel::interface::get_interfaces(roots);
  State state;
  // Must run before the loop below, which moves the records out of the list.
  state.local_addresses = ostrel_impl::local_addresses(list);
  for (auto& record : list) {
    Interface interface = ostrel_impl::to_interface(std::move(record));
    if (interface.flags & kIffUp) {
      for (const auto& net : interface.addrs) {
        if (const auto* v6 = std::get_if<InterfaceNet::V6>(&net.value)) {
          const auto first = v6->net.addr.to_bytes()[0];
          if (v6->net.addr.is_loopback()) continue;
          // Only 2000::/3 and fc00::/7 count as having IPv6, so a lone fe80:: address leaves
          // have_v6 unset.
          if ((first & 0xe0) == 0x20 || (first & 0xfe) == 0xfc) state.have_v6 = true;
        } else if (std::get<InterfaceNet::V4>(net.value).net.addr.to_bytes()[0] != 127) {
          state.have_v4 = true;
        }
      }
    }
    state.interfaces.insert_or_assign(interface.name, std::move(interface));
  }
  if (auto index = bsd::default_route_interface_index()) {
    // The names in the first list were moved away above, so the list is read again to turn the
    // index into a name. If no record has that index, the field stays unset.
    for (const auto& record : ostrel::interface::get_interfaces(roots)) {
      if (record.index == *index) {
        state.default_route_interface = record.name;
        break;
      }
    }
  }
  return state;
}

// The direct addresses come last because building them means collecting and sorting twice; the
// short circuit spares that when an earlier field already differs.
bool State::operator==(const State& other) const {
  return interfaces == other.interfaces && local_addresses == other.local_addresses &&
         have_v6 == other.have_v6 && have_v4 == other.have_v4 &&
         is_expensive == other.is_expensive &&
         default_route_interface == other.default_route_interface &&
         last_unsuspend == other.last_unsuspend &&
         direct_addresses(*this) == direct_addresses(other);
}

// Roots is taken by value so that it lives in the coroutine frame and is still valid if the body
// runs later than the call.
quorvel::rt::Task<State> State::new_state(ostrel::interface::Roots roots) {
  co_return build(roots);
}

// Compares the name without its trailing digits: awdl0 becomes awdl and is ignored, en0 becomes en
// and counts.
bool is_interesting_interface(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  return name != "llw" && name != "awdl" && name != "ipsec";
}

// Differences in local_addresses or last_unsuspend alone do not count, nor do interfaces that
// is_interesting_interface rejects.
bool State::is_major_change(const State& a, const State& b) {
  if (a.have_v6 != b.have_v6 || a.have_v4 != b.have_v4 || a.is_expensive != b.is_expensive)
    return true;
  if (a.default_route_interface != b.default_route_interface) return true;
  for (const auto& [name, interface] : b.interfaces) {
    if (!is_interesting_interface(name)) continue;
    auto other = a.interfaces.find(name);
    if (other == a.interfaces.end()) return true;
    if (!(other->second == interface)) return true;
    if (major_addresses(other->second) != major_addresses(interface)) return true;
  }
  // The loop above walks only b, so interfaces that have disappeared since a are found here.
  for (const auto& [name, interface] : a.interfaces) {
    if (is_interesting_interface(name) && !b.interfaces.contains(name)) return true;
  }
  return false;
}

std::string debug_string(const InterfaceNet& net) {
  if (const auto* v4 = std::get_if<InterfaceNet::V4>(&net.value)) {
    return fmt::format("V4({}/{})", v4->net.addr.to_string(), v4->net.prefix);
  }
  const auto& v6 = std::get<InterfaceNet::V6>(net.value);
  // Doubled braces print as single ones. The arguments are matched by position, so they must keep
  // the order of the labels.
  return fmt::format(
      "V6 {{ net: {}/{}, scope_id: {}, flags: Ipv6AddrFlags {{ deprecated: {}, temporary: {}, "
      "tentative: {}, "
      "duplicated: {}, permanent: {} }} }}",
      v6.net.addr.to_string(), v6.net.prefix, v6.scope_id, v6.flags.deprecated, v6.flags.temporary,
      v6.flags.tentative, v6.flags.duplicated, v6.flags.permanent);
}

std::string debug_string(const Interface& interface) {
  std::string mac = "None";
  if (interface.mac_addr) {
    const auto& m = *interface.mac_addr;
    // Two digits per byte, zero padded, so a byte of 2 prints as 02.
    mac = fmt::format("Some({:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x})", m[0], m[1], m[2], m[3],
                      m[4], m[5]);
  }
  std::vector<std::string> addrs;
  for (const auto& net : interface.addrs) addrs.push_back(debug_string(net));
  return fmt::format(
      "Interface {{ name: \"{}\", index: {}, flags: {}, mac_addr: {}, addrs: [{}] }}",
      interface.name, interface.index, interface.flags, mac, fmt::join(addrs, ", "));
}

std::string debug_string(const State& state) {
  std::vector<std::string> interfaces, loopback, regular;
  for (const auto& [name, interface] : state.interfaces)
    interfaces.push_back(fmt::format("\"{}\": {}", name, debug_string(interface)));
  for (const auto& address : state.local_addresses.loopback)
    loopback.push_back(address.to_string());
  for (const auto& address : state.local_addresses.regular) regular.push_back(address.to_string());
  // The triple braces around the interfaces are a literal pair with the placeholder inside.
  return fmt::format(
      "State {{ interfaces: {{{}}}, local_addresses: LocalAddresses {{ loopback: [{}], regular: "
      "[{}] }}, have_v6: {}, "
      "have_v4: {}, is_expensive: {}, default_route_interface: {}, last_unsuspend: {} }}",
      fmt::join(interfaces, ", "), fmt::join(loopback, ", "), fmt::join(regular, ", "),
      state.have_v6, state.have_v4, state.is_expensive,
      state.default_route_interface ? fmt::format("Some(\"{}\")", *state.default_route_interface)
                                    : "None",
      state.last_unsuspend
          ? fmt::format("Some({}ns)", state.last_unsuspend->time_since_epoch().count())
          : "None");
}

}  // namespace veyra::interfaces
