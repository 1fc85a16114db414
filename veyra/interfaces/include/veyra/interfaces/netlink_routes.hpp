#pragma once
// rtnetlink messages as the routing-socket messages they stand for, so that the rules
// written for those (default route, interesting changes) apply unchanged.

#include <optional>
#include <span>
#include <string>

#include "veyra/interfaces/bsd.hpp"

namespace veyra::interfaces::bsd::netlink {

// RTM_NEWROUTE/DELROUTE as RTM_ADD/RTM_DELETE (RTM_GET for a dump), RTM_NEWADDR/DELADDR as
// the address messages with the interface's link address in RTAX_IFP, RTM_NEWLINK/DELLINK
// as RTM_IFINFO. Other messages give nothing. `main_table_only` drops routes of other tables.
std::vector<WireMessage> translate(std::span<const std::uint8_t> buffer, bool dump,
                                   bool main_table_only);

}  // namespace veyra::interfaces::bsd::netlink
