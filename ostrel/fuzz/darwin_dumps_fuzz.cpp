// The macOS byte formats of the interface enumeration: socket addresses, netmasks, the
// routing-table dump and the neighbour dump. The first byte picks the reader; any bytes give
// a value or an error without reading past them, within the limits of the format.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrel/darwin.hpp"

namespace {

using namespace ostrel::os::darwin;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto routes = route::parse_route_dump(bytes);
      if (!routes) break;
      for (const auto& r : *routes) {
        check(r.prefix <= (r.destination.is_v4() ? 32 : 128));
        check(r.if_index <= 0xffff);
      }
      auto devices = route::gateway_map(*routes, {}, {});
      for (const auto& [index, device] : devices) {
        check(!device.ipv4_addrs.empty() || !device.ipv6_addrs.empty());
      }
      break;
    }
    case 1: {
      auto neighbors = route::parse_neighbor_dump(bytes);
      if (!neighbors) break;
      auto routes = route::parse_route_dump(bytes);
      if (routes) (void)route::gateway_map(*routes, *neighbors, *neighbors);
      break;
    }
    case 2: {
      auto address = classify_sockaddr(bytes);
      if (const auto* link = std::get_if<LinkSockaddr>(&address)) {
        if (link->mac) check(bytes.size() >= 14);
      }
      break;
    }
    case 3:
      for (std::uint8_t family : {kAfInet, kAfInet6, kAfLink}) {
        if (auto prefix = netmask_prefix(bytes, family))
          check(*prefix <= (family == kAfInet6 ? 128 : 32));
      }
      break;
  }
  return 0;
}
