#pragma once
// The record-building rules of the interface walk, shared by every platform's reader:
// one entry of the system's address list at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/types.hpp"

namespace ostrel::os::unix::interface {

using namespace ostrel::interface::interface;

struct Ipv6Entry {
  Ipv6Net net;
  std::uint32_t scope_id = 0;
  Ipv6AddrFlags flags;
};

// One entry of the address list, already classified.
struct WalkEntry {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::optional<ostrel::interface::types::InterfaceType> type;  // present with interface data
  std::optional<std::uint32_t> mtu;
  std::optional<MacAddr> mac;
  std::optional<Counters> counters;
  std::variant<std::monostate, Ipv4Net, Ipv6Entry> address;  // only a valid address
};

// Appends a record for a new name, or merges into the record of that name and index (an
// index of 0, a failed lookup, matches any): a newer MAC
// replaces the stored one, counters fill only an empty slot, an address is added unless an
// equal one (address and prefix) is listed; flags, type and MTU stay those of the first entry.
void add_entry(std::vector<Interface>& list, WalkEntry entry);

// Contiguous leading ones of a mask, or nothing when the ones are not contiguous.
std::optional<std::uint8_t> contiguous_prefix(const std::uint8_t* mask, std::size_t length);

// The scope id as recorded: the socket address's when non-zero, else the interface index
// for a link-local address, else 0.
std::uint32_t recorded_scope_id(const asio::ip::address_v6& address, std::uint32_t sockaddr_scope,
                                std::uint32_t index);

}  // namespace ostrel::os::unix::interface
