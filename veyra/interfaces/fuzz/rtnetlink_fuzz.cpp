// rtnetlink buffers read as routing-socket messages: any bytes translate without reading past
// them, keeping to the main table drops routes and nothing else, and a dump's routes are
// RTM_GET while live ones are RTM_ADD or RTM_DELETE.

#include <cstdint>
#include <cstdlib>
#include <span>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (bool dump : {false, true}) {
    const auto all = netlink::translate(bytes, dump, false);
    const auto main_only = netlink::translate(bytes, dump, true);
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
