/*
 * Folds entries that arrive one at a time into a list holding one record per interface, and turns
 * flag words, mask bytes and scopes into the values such records keep. add_entry finds or creates
 * the record and hands the entry's address to add_address. Order matters: the first entry of an
 * interface settles its flags, link state, type and MTU, while later ones bring addresses, a newer
 * MAC, and counters if none are stored yet. The prefix and scope helpers keep no state and leave
 * the list alone.
 */
#include "ostrel/walk.hpp"

#include <algorithm>
#include <bit>

namespace ostrel::interface::interface {

LinkState link_state_from_flags(std::uint32_t flags) {
  constexpr std::uint32_t up = 0x1, running = 0x40;
  if (!(flags & up)) return LinkState::Down;
  // 0x41 gives UpRunning and 0x1 UpNotRunning; 0x40 without the up bit has already returned Down.
  return (flags & running) ? LinkState::UpRunning : LinkState::UpNotRunning;
}

}  // namespace ostrel::interface::interface

namespace ostrel::os::unix::interface {

namespace {

void add_address(Interface& record, const WalkEntry& entry) {
  if (const auto* v4 = std::get_if<Ipv4Net>(&entry.address)) {
    if (std::ranges::find(record.ipv4_addrs, *v4) == record.ipv4_addrs.end())
      record.ipv4_addrs.push_back(*v4);
  } else if (const auto* v6 = std::get_if<Ipv6Entry>(&entry.address)) {
    // The three IPv6 vectors run parallel by position, so a repeated address must leave before the
    // first push.
    if (std::ranges::find(record.ipv6_addrs, v6->net) != record.ipv6_addrs.end()) return;
    record.ipv6_addrs.push_back(v6->net);
    record.ipv6_scope_ids.push_back(v6->scope_id);
    record.ipv6_addr_flags.push_back(v6->flags);
  }
}

}  // namespace

void add_entry(std::vector<Interface>& list, WalkEntry entry) {
  // By index as well: two names that decode to the same text are two interfaces.
  auto found = std::ranges::find_if(list, [&](const Interface& record) {
    // An index of 0 on either side matches any index, leaving the name alone to decide.
    return record.name == entry.name &&
           (record.index == entry.index || record.index == 0 || entry.index == 0);
  });
  if (found == list.end()) {
    Interface record;
    record.index = entry.index;
    record.name = entry.name;
    record.flags = entry.flags;
    record.link_state = link_state_from_flags(entry.flags);
    if (entry.type) record.if_type = *entry.type;
    record.mtu = entry.mtu;
    record.mac_addr = entry.mac;
    record.counters = entry.counters;
    add_address(record, entry);
    list.push_back(std::move(record));
    return;
  }
  if (entry.mac) found->mac_addr = entry.mac;
  if (!found->counters) found->counters = entry.counters;
  add_address(*found, entry);
}

std::optional<std::uint8_t> contiguous_prefix(const std::uint8_t* mask, std::size_t length) {
  std::uint8_t prefix = 0;
  bool ended = false;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = mask[i];
    if (ended) {
      if (byte != 0) return std::nullopt;
      continue;
    }
    // For 255, 0xf0, 0, 0 this adds 8 and then 4, giving 12.
    const int ones = std::countl_one(byte);
    if (ones < 8) {
      // The rest of this byte after its leading ones must be zero.
      if (static_cast<std::uint8_t>(byte << ones) != 0) return std::nullopt;
      ended = true;
    }
    prefix = static_cast<std::uint8_t>(prefix + ones);
  }
  return prefix;
}

std::uint32_t recorded_scope_id(const asio::ip::address_v6& address, std::uint32_t sockaddr_scope,
                                std::uint32_t index) {
  if (sockaddr_scope != 0) return sockaddr_scope;
  return address.is_link_local() ? index : 0;
}

}  // namespace ostrel::os::unix::interface
