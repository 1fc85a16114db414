/*
 * Converts network state and interface records into ordered JSON, whose keys keep the order in
 * which they are written here. state_json and interface_json are the two entry points, and share
 * the small helpers above them for addresses, flags and optional values. An absent optional value
 * generally becomes null, so its key stays in the output; the per-address extras of interface_json
 * are left out instead.
 */
#include "state_json.hpp"

#include <fmt/format.h>

namespace quorvel::netmon_tool {

namespace {

using nlohmann::ordered_json;

// Gives six two-digit lower-case hex bytes, zero-padded so that a byte of 10 prints as 0a, or null
// when there is no address.
ordered_json mac_json(const std::optional<ostrel::net::device::MacAddr>& mac) {
  if (!mac) return nullptr;
  const auto& m = *mac;
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

ordered_json flags_json(const ostrel::interface::interface::Ipv6AddrFlags& flags) {
  return {{"deprecated", flags.deprecated},
          {"temporary", flags.temporary},
          {"tentative", flags.tentative},
          {"duplicated", flags.duplicated},
          {"permanent", flags.permanent}};
}

ordered_json addresses_json(const std::vector<asio::ip::address>& list) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const auto& address : list) out.push_back(address.to_string());
  return out;
}

// Needs a T that the JSON library can convert by itself; types with their own layout, such as the
// MAC address, have separate helpers.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

ordered_json state_json(const veyra::interfaces::State& state) {
  using veyra::interfaces::InterfaceNet;
  ordered_json interfaces = ordered_json::object();
  for (const auto& [name, interface] : state.interfaces) {
    ordered_json addrs = ordered_json::array();
    for (const auto& net : interface.addrs) {
      // The variant is tried as V4 first and otherwise taken to be V6. A further alternative would
      // need its own branch, because std::get throws when the variant holds something else.
      if (const auto* v4 = std::get_if<InterfaceNet::V4>(&net.value)) {
        addrs.push_back(
            {{"family", "v4"}, {"addr", v4->net.addr.to_string()}, {"prefix", v4->net.prefix}});
      } else {
        const auto& v6 = std::get<InterfaceNet::V6>(net.value);
        addrs.push_back({{"family", "v6"},
                         {"addr", v6.net.addr.to_string()},
                         {"prefix", v6.net.prefix},
                         {"scope_id", v6.scope_id},
                         {"flags", flags_json(v6.flags)}});
      }
    }
    // Interfaces are keyed by name, so the name is not repeated inside the entry.
    interfaces[name] = {{"index", interface.index},
                        {"flags", interface.flags},
                        {"mac_addr", mac_json(interface.mac_addr)},
                        {"addrs", std::move(addrs)}};
  }
  // Stays null when no unsuspend was recorded. Otherwise it is a count from the epoch of the time
  // point's own clock, cut to whole milliseconds: 1,999 microseconds would give 1.
  ordered_json last_unsuspend = nullptr;
  if (state.last_unsuspend) {
    last_unsuspend = std::chrono::duration_cast<std::chrono::milliseconds>(
                         state.last_unsuspend->time_since_epoch())
                         .count();
  }
  // Each braced list of pairs that begin with a string becomes a JSON object; an element of
  // another form would turn the whole list into an array.
  return {{"interfaces", std::move(interfaces)},
          {"local_addresses",
           {{"loopback", addresses_json(state.local_addresses.loopback)},
            {"regular", addresses_json(state.local_addresses.regular)}}},
          {"have_v6", state.have_v6},
          {"have_v4", state.have_v4},
          {"is_expensive", state.is_expensive},
          {"default_route_interface", optional_json(state.default_route_interface)},
          {"last_unsuspend_ms", std::move(last_unsuspend)}};
}

ordered_json interface_json(const ostrel::interface::interface::Interface& record) {
  ordered_json v4 = ordered_json::array(), v6 = ordered_json::array();
  for (const auto& net : record.ipv4_addrs)
    v4.push_back(fmt::format("{}/{}", net.addr.to_string(), net.prefix));
  // Walks by index because scope ids and flags sit in separate vectors that match the addresses by
  // position. Either may be shorter: with three addresses and two sets of flags, the third entry
  // simply has no "flags" key.
  for (std::size_t i = 0; i < record.ipv6_addrs.size(); ++i) {
    ordered_json entry = {{"addr", fmt::format("{}/{}", record.ipv6_addrs[i].addr.to_string(),
                                               record.ipv6_addrs[i].prefix)}};
    if (i < record.ipv6_scope_ids.size()) entry["scope_id"] = record.ipv6_scope_ids[i];
    if (i < record.ipv6_addr_flags.size()) entry["flags"] = flags_json(record.ipv6_addr_flags[i]);
    v6.push_back(std::move(entry));
  }
  // Both tables are indexed by the enum's numeric value when the result is built, so their order
  // must match the enumerators, and a new enumerator needs a new entry here.
  static constexpr const char* link_states[] = {"down", "up_not_running", "up_running"};
  static constexpr const char* backings[] = {"unknown", "hardware", "software"};
  ordered_json type = std::string(ostrel::interface::types::kind_name(record.if_type.kind));
  // The kind name alone would hide which type this is, so the numeric code is added: code 250
  // gives "Other(250)".
  if (record.if_type.kind == ostrel::interface::types::Kind::Other)
    type = fmt::format("Other({})", record.if_type.code);
  ordered_json gateway = nullptr;
  // A known gateway lists both address families, with an empty array for one it lacks; null means
  // there is no gateway at all.
  if (record.gateway) {
    ordered_json gv4 = ordered_json::array(), gv6 = ordered_json::array();
    for (const auto& address : record.gateway->ipv4_addrs) gv4.push_back(address.to_string());
    for (const auto& address : record.gateway->ipv6_addrs) gv6.push_back(address.to_string());
    gateway = {
        {"mac_addr", mac_json(record.gateway->mac_addr)}, {"ipv4_addrs", gv4}, {"ipv6_addrs", gv6}};
  }
  // Null tells a reader that no counters were available, which differs from counters that stand at
  // zero.
  ordered_json counters = nullptr;
  if (record.counters)
    counters = {{"rx_bytes", record.counters->rx_bytes}, {"tx_bytes", record.counters->tx_bytes}};
  return {{"index", record.index},
          {"name", record.name},
          {"display_name", optional_json(record.display_name)},
          {"if_type", std::move(type)},
          {"mac_addr", mac_json(record.mac_addr)},
          {"ipv4_addrs", std::move(v4)},
          {"ipv6_addrs", std::move(v6)},
          {"flags", record.flags},
          {"link_state", link_states[static_cast<int>(record.link_state)]},
          {"backing", backings[static_cast<int>(record.backing)]},
          {"tx_speed_bps", optional_json(record.tx_speed_bps)},
          {"rx_speed_bps", optional_json(record.rx_speed_bps)},
          {"media_autoselect", optional_json(record.media_autoselect)},
          {"counters", std::move(counters)},
          {"mtu", optional_json(record.mtu)},
          {"gateway", std::move(gateway)},
          {"dns_servers", addresses_json(record.dns_servers)},
          {"is_default", record.is_default}};
}

}  // namespace quorvel::netmon_tool
