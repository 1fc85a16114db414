#pragma once
// One snapshot of the host's network, and the judgement whether two differ in a way that
// calls for new sockets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "ostrel/interface.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace veyra::ip {

struct LocalAddresses {
  std::vector<asio::ip::address> loopback;
  std::vector<asio::ip::address> regular;
  bool operator==(const LocalAddresses&) const = default;
};

}  // namespace veyra::ip

namespace veyra::ip_family {
enum class IpFamily { V4, V6 };
}  // namespace veyra::ip_family

namespace veyra::interfaces {

using Ipv6AddrFlags = ostrel::interface::interface::Ipv6AddrFlags;
using MacAddr = ostrel::interface::interface::MacAddr;
using Backing = ostrel::interface::interface::Backing;

struct InterfaceNet {
  struct V4 {
    ostrel::interface::interface::Ipv4Net net;
    bool operator==(const V4&) const = default;
  };
  struct V6 {
    ostrel::interface::interface::Ipv6Net net;
    std::uint32_t scope_id = 0;
    Ipv6AddrFlags flags;
    bool operator==(const V6&) const = default;
  };
  std::variant<V4, V6> value;
  bool operator==(const InterfaceNet&) const = default;
};

struct Interface {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;  // IFF_UP 0x1, IFF_LOOPBACK 0x8
  std::optional<MacAddr> mac_addr;
  std::vector<InterfaceNet> addrs;  // IPv4 first, each family by address
  Backing backing = Backing::unknown;
  // The addresses (and what backs the link, which does not change) are not compared.
  bool operator==(const Interface& other) const {
    return index == other.index && name == other.name && flags == other.flags &&
           mac_addr == other.mac_addr;
  }
};

struct State {
  std::map<std::string, Interface> interfaces;
  ip::LocalAddresses local_addresses;
  bool have_v6 = false;
  bool have_v4 = false;
  bool is_expensive = false;
  std::optional<std::string> default_route_interface;
  // On the monitor's clock; set only by the monitor on a resume after a suspension.
  std::optional<quorvel::rt::Clock::time_point> last_unsuspend;

  // Every field, and the direct addresses the state gives: an address that becomes usable
  // or unusable (its DAD ends or fails, it is deprecated) changes only those.
  bool operator==(const State& other) const;

  // The current state (`State::new`, a keyword here). Blocks the calling thread on system
  // calls; never fails.
  static State build(const ostrel::interface::Roots& roots = {});
  static quorvel::rt::Task<State> new_state(ostrel::interface::Roots roots);

  // Whether the change between two states calls for new sockets; symmetric.
  static bool is_major_change(const State& a, const State& b);
};

// Whether changes of the interface named `name` can matter: false for awdl0, llw0, ipsec3
// and their like (the name without its trailing digits is "llw", "awdl" or "ipsec"), which
// come and go without the network changing.
bool is_interesting_interface(std::string_view name);

// The addresses at which a device may reach this host directly, those it most likely
// reaches first: the default route's interface's, then those of other up, running interfaces
// backed by hardware, then of other up, running ones, then the rest; within each, IPv4
// before IPv6, each in ascending order. Only up interfaces other than loopback count, and
// neither loopback nor IPv6 link-local addresses; an IPv6 address still in DAD (tentative)
// or whose DAD failed (another host holds it) is left out, and a deprecated one too while
// another IPv6 address is usable.
std::vector<asio::ip::address> direct_addresses(const State& state);

// The printed forms, type names with their fields by name.
std::string debug_string(const State& state);
std::string debug_string(const Interface& interface);
std::string debug_string(const InterfaceNet& net);

}  // namespace veyra::interfaces

namespace veyra::interfaces::ostrel_impl {

Interface to_interface(ostrel::interface::interface::Interface record);
ip::LocalAddresses local_addresses(
    const std::vector<ostrel::interface::interface::Interface>& list);

}  // namespace veyra::interfaces::ostrel_impl
