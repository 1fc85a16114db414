// rtnetlink buffers read as routing-socket messages: any bytes translate without reading past
// them, keeping to the main table drops routes and nothing else, and a dump's routes are
// RTM_GET while live ones are RTM_ADD or RTM_DELETE. A message without an interface name
// takes the machine's name for its index, as the kernel would give it, from a table read
// once: asking the kernel per message (a socket and an ioctl each) was most of an input's
// cost.

#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "veyra/interfaces/netlink_routes.hpp"

namespace {

using namespace veyra::interfaces::bsd;

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t routes_in(const std::vector<WireMessage>& messages) {
  std::size_t count = 0;
  for (const auto& message : messages) count += std::holds_alternative<RouteMessage>(message);
  return count;
}

// The machine's interfaces by index, read once.
netlink::InterfaceNames machine_names() {
  auto names = std::make_shared<std::map<std::uint32_t, std::string>>();
  if (auto* list = ::if_nameindex()) {
    for (auto* entry = list; entry->if_index != 0; ++entry)
      (*names)[entry->if_index] = entry->if_name;
    ::if_freenameindex(list);
  }
  return [names](std::uint32_t index) -> std::optional<std::string> {
    const auto found = names->find(index);
    if (found == names->end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const netlink::InterfaceNames names = machine_names();
  const std::span<const std::uint8_t> bytes(data, size);
  for (const auto origin : {netlink::Origin::change, netlink::Origin::dump}) {
    const bool dump = origin == netlink::Origin::dump;
    const auto all = netlink::translate(bytes, origin, netlink::Tables::all, names);
    const auto main_only =
        netlink::translate(bytes, origin, netlink::Tables::main_unicast_only, names);
    check(all.size() - routes_in(all) == main_only.size() - routes_in(main_only));
    check(routes_in(main_only) <= routes_in(all));
    for (const auto& message : all) {
      if (const auto* route = std::get_if<RouteMessage>(&message)) {
        if (dump)
          check(route->type == kRtmGet);
        else
          check(route->type == kRtmAdd || route->type == kRtmDelete);
      }
    }
  }
  return 0;
}
