#pragma once
// Interface types, the records of one enumerated interface and of its gateway.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace ostrel::interface::types {

struct InterfaceType {
  enum class Kind : std::uint8_t {
    Unknown,
    Ethernet,
    TokenRing,
    Fddi,
    BasicIsdn,
    PrimaryIsdn,
    Ppp,
    Loopback,
    Ethernet3Megabit,
    SerialLineIp,
    Atm,
    Modem,
    Wireless80211,
    Type149,
    Type150,
    Type151,
    Aal5,
    Tunnel,
    Ieee1394,
    Cellular,
    Bridge,
    PeerToPeerWireless,
    Other,
  };
  Kind kind = Kind::Unknown;
  std::uint32_t code = 0;  // the system's type code; meaningful only for Other

  static InterfaceType other(std::uint32_t code) { return {Kind::Other, code}; }
  bool operator==(const InterfaceType&) const = default;
};
using Kind = InterfaceType::Kind;

std::string_view kind_name(Kind kind);

}  // namespace ostrel::interface::types

namespace ostrel::net::device {

using MacAddr = std::array<std::uint8_t, 6>;

// The default gateway(s) reached through one interface.
struct NetworkDevice {
  MacAddr mac_addr{};  // all zeros when no neighbour entry gives it
  std::vector<asio::ip::address_v4> ipv4_addrs;
  std::vector<asio::ip::address_v6> ipv6_addrs;
  bool operator==(const NetworkDevice&) const = default;
};

}  // namespace ostrel::net::device

namespace ostrel::interface::interface {

using net::device::MacAddr;

struct Ipv6AddrFlags {
  bool deprecated = false;
  bool temporary = false;
  bool tentative = false;
  bool duplicated = false;
  bool permanent = false;
  bool operator==(const Ipv6AddrFlags&) const = default;
};

enum class LinkState : std::uint8_t { Down, UpNotRunning, UpRunning };

// What stands behind an interface: a device (a network card, a modem) or software alone (a
// bridge, a veth, a tunnel, loopback); unknown where the system does not say.
enum class Backing : std::uint8_t { unknown, hardware, software };

struct Ipv4Net {
  asio::ip::address_v4 addr;
  std::uint8_t prefix = 0;
  bool operator==(const Ipv4Net&) const = default;
};

// The address keeps scope id 0; the scope lives in the parallel list.
struct Ipv6Net {
  asio::ip::address_v6 addr;
  std::uint8_t prefix = 0;
  bool operator==(const Ipv6Net&) const = default;
};

struct Counters {
  std::uint64_t rx_bytes = 0;  // from the system's 32-bit counters: they wrap at 4 GiB
  std::uint64_t tx_bytes = 0;
  std::chrono::system_clock::time_point read_at;
};

struct Interface {
  std::uint32_t index = 0;  // 0 when the name could not be looked up
  std::string name;
  std::optional<std::string> display_name;
  types::InterfaceType if_type;
  std::optional<MacAddr> mac_addr;
  std::vector<Ipv4Net> ipv4_addrs;
  std::vector<Ipv6Net> ipv6_addrs;
  std::vector<std::uint32_t> ipv6_scope_ids;   // parallel to ipv6_addrs
  std::vector<Ipv6AddrFlags> ipv6_addr_flags;  // parallel to ipv6_addrs
  std::uint32_t flags = 0;                     // IFF_* of the first entry naming the interface
  LinkState link_state = LinkState::Down;
  std::optional<std::uint64_t> tx_speed_bps;  // bits per second; both speeds hold one value
  std::optional<std::uint64_t> rx_speed_bps;
  std::optional<bool> media_autoselect;
  std::optional<Counters> counters;
  std::optional<std::uint32_t> mtu;
  std::optional<net::device::NetworkDevice> gateway;
  std::vector<asio::ip::address> dns_servers;  // filled only on the default interface
  bool is_default = false;
  Backing backing = Backing::unknown;
  std::optional<bool> ipv4_dhcp;  // from the preference files: absent on Linux
  std::optional<bool> ipv6_dhcp;
};

LinkState link_state_from_flags(std::uint32_t flags);

}  // namespace ostrel::interface::interface
