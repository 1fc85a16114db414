// macOS routing-socket messages: any bytes parse to messages or to an error without reading
// past them, the same bytes always parse the same way, and what parses keeps the limits of
// its wire format (16-bit interface indexes, link names within the address).

#include <cstdint>
#include <cstdlib>
#include <span>

#include "veyra/interfaces/bsd.hpp"
#include "veyra/netmon/route_socket.hpp"

namespace {

using namespace veyra::interfaces::bsd;

void check(bool condition) {
  if (!condition) std::abort();
}

std::uint32_t index_of(const WireMessage& message) {
  return std::visit([](const auto& m) { return m.index; }, message);
}

void check_addrs(const Addrs& addrs) {
  for (const auto& addr : addrs) {
    if (!addr) continue;
    if (const auto* link = std::get_if<LinkAddr>(&*addr)) {
      if (link->addr) check(!link->addr->empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (int rib : {kNetRtDump, 2, kNetRtStat, kNetRtTrash}) {
    auto messages = parse_rib(rib, bytes);
    auto again = parse_rib(rib, bytes);
    check(messages.has_value() == again.has_value());
    if (!messages) continue;
    check(messages->size() == again->size());
    std::vector<RouteMessage> routes;
    for (const auto& message : *messages) {
      check(index_of(message) <= 0xffff);
      std::visit([](const auto& m) { check_addrs(m.addrs); }, message);
      if (const auto* route = std::get_if<RouteMessage>(&message)) routes.push_back(*route);
    }
    (void)veyra::netmon::bsd::contains_interesting_message(*messages);
    if (auto index = default_route_index(routes)) check(*index <= 0xffff);
  }
  if (size >= 4) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, data, 4);
    if (auto addrs = parse_addrs(bits, bytes.subspan(4))) check_addrs(*addrs);
  }
  if (auto link = parse_link_addr(bytes)) {
    if (link->name) check(link->name->size() <= size);
  }
  return 0;
}
