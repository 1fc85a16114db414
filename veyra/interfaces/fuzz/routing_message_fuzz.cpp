// macOS routing-socket messages: any bytes parse to messages or to an error without reading
// past them, the same bytes always parse the same way, and what parses keeps the limits of
// its wire format (16-bit interface indexes, link names within the address). The two rib
// types that read messages read them alike, so the second is compared with the first
// instead of being checked all over again.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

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

template <class T>
bool same_fields(const T& a, const T& b) {
  return a.type == b.type && a.flags == b.flags && a.index == b.index && a.addrs == b.addrs;
}
bool same_fields(const InterfaceInfo& a, const InterfaceInfo& b) {
  return a.type == b.type && a.flags == b.flags && a.index == b.index && a.name == b.name &&
         a.addrs == b.addrs;
}

bool same(const std::vector<WireMessage>& a, const std::vector<WireMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].index() != b[i].index()) return false;
    const bool equal = std::visit(
        [&](const auto& m) { return same_fields(m, std::get<std::decay_t<decltype(m)>>(b[i])); },
        a[i]);
    if (!equal) return false;
  }
  return true;
}

// Same bytes, same outcome: the same messages or the same kind of error.
bool same(const std::expected<std::vector<WireMessage>, RouteError>& a,
          const std::expected<std::vector<WireMessage>, RouteError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? same(*a, *b) : a.error().kind == b.error().kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (int rib : {kNetRtStat, kNetRtTrash}) check(!parse_rib(rib, bytes).has_value());
  auto messages = parse_rib(kNetRtDump, bytes);
  check(same(messages, parse_rib(kNetRtDump, bytes)));
  check(same(messages, parse_rib(2, bytes)));
  if (messages) {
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
