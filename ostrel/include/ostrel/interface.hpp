#pragma once
// The machine's network interfaces with their addresses, types, speeds, gateways and,
// on the interface used for outbound traffic, the name servers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "ostrel/sc_plist.hpp"
#include "ostrel/types.hpp"

namespace ostrel::interface {

// Where the files read come from; tests point them into a namespace or a folder of theirs.
struct Roots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string resolv_conf = "/etc/resolv.conf";
  // The SystemConfiguration preference files (absent on Linux, which then has no metadata).
  os::macos::sc::PlistPaths plists;
};

// Blocking; never fails: whatever cannot be read leaves its fields empty.
std::vector<interface::Interface> get_interfaces(const Roots& roots = {});

// The first record listing `address` itself, else the first one with a network of the
// address's family containing it.
std::optional<std::uint32_t> pick_default_iface_index(const std::vector<interface::Interface>& list,
                                                      const asio::ip::address& address);

}  // namespace ostrel::interface

namespace ostrel::net::ip {

// The local address the system would use for outbound traffic (a connected UDP socket,
// nothing sent): IPv4 first, then IPv6.
std::optional<asio::ip::address> get_local_ipaddr();

}  // namespace ostrel::net::ip
