#pragma once
// rtnetlink messages as the routing-socket messages they stand for, so that the rules
// written for those (default route, interesting changes) apply unchanged.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "veyra/interfaces/bsd.hpp"

namespace veyra::interfaces::bsd::netlink {

// Where a buffer came from: a change notification, or the answer to a dump request.
enum class Origin { change, dump };
// Which routes a translation keeps.
enum class Tables { all, main_unicast_only };

// RTM_NEWROUTE/DELROUTE as RTM_ADD/RTM_DELETE (RTM_GET for a dump), RTM_NEWADDR/DELADDR as
// the address messages with the interface's link address in RTAX_IFP, RTM_NEWLINK/DELLINK
// as RTM_IFINFO. A multipath route is read as a route through its first nexthop, and a
// default route without a gateway (PPP, VPN links) as a gateway route whose gateway is its
// device's link. Other messages give nothing. Tables::main_unicast_only drops the routes
// of other tables and of other route types. A link address whose message names no
// interface takes the name the kernel gives the index now (if_indextoname, one lookup per
// message).
std::vector<WireMessage> translate(std::span<const std::uint8_t> buffer, Origin origin,
                                   Tables tables);

// The name of the interface with an index, or nothing when there is none.
using InterfaceNames = std::function<std::optional<std::string>(std::uint32_t index)>;
// The same, with the names looked up in `names` instead of the kernel (a caller that
// translates many buffers against one known set of interfaces).
std::vector<WireMessage> translate(std::span<const std::uint8_t> buffer, Origin origin,
                                   Tables tables, const InterfaceNames& names);

// The links' flags and hardware addresses as rtnetlink last told them. A macOS interface
// message carries both, and a link's change there comes with the route messages of the
// routes it moves; here a carrier loss or return, a MAC change or a link set down without
// IPv6 comes as RTM_NEWLINK alone, which the change rule never counts (an alias or MTU
// change comes the same way and must not count).
class LinkChanges {
 public:
  // Learns the link messages of `buffer` (a dump or change notices). For each one that adds
  // or removes a link, or changes the flags, the hardware address or the name learned for it,
  // appends to `out` an RTM_CHANGE route message through that link, without destination:
  // the routes through it changed with it, and the change rule counts such a message.
  void learn(std::span<const std::uint8_t> buffer, std::vector<WireMessage>& out);
  // Forgets what it learned and learns the links of `dump` (an RTM_GETLINK dump's answer),
  // for when notices may have been lost (an overrun, a cut read): without it a change
  // back to what a lost notice replaced looks like no change. An empty dump (it could not
  // be read) leaves nothing learned, so every link's next notice counts.
  void relearn(std::span<const std::uint8_t> dump);

 private:
  struct Link {
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> name;  // as the kernel gives it: a rename is a change too
  };
  std::map<std::int32_t, Link> links_;
};

}  // namespace veyra::interfaces::bsd::netlink
