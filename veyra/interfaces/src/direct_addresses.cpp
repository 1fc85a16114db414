/*
 * Lists the addresses at which this host might be reached directly, likeliest first. Interfaces
 * that are up and not loopback supply candidates, each ranked by reach_of; IPv6 ones must also
 * pass usable. Deprecated IPv6 addresses are then dropped if a better one exists, and the rest are
 * sorted with before. State's equality compares this list, so its order has to be repeatable.
 */
#include <algorithm>

#include "veyra/interfaces/state.hpp"

namespace veyra::interfaces {

namespace {

constexpr std::uint32_t kIffUp = 0x1;
constexpr std::uint32_t kIffLoopback = 0x8;
constexpr std::uint32_t kIffRunning = 0x40;

// How likely a device is to reach an interface's addresses; lower first.
enum class Reach { default_route, hardware, running, rest };

// The default route wins even without the running flag.
Reach reach_of(const State& state, const Interface& interface) {
  if (state.default_route_interface == interface.name) return Reach::default_route;
  if (!(interface.flags & kIffRunning)) return Reach::rest;
  return interface.backing == Backing::hardware ? Reach::hardware : Reach::running;
}

bool usable(const InterfaceNet::V6& v6) {
  const auto& address = v6.net.addr;
  return !address.is_loopback() && !address.is_link_local() && !v6.flags.tentative &&
         !v6.flags.duplicated;
}

struct Candidate {
  Reach reach;
  asio::ip::address address;
  bool deprecated = false;
};

bool before(const Candidate& a, const Candidate& b) {
  if (a.reach != b.reach) return a.reach < b.reach;
  if (a.address.is_v4() != b.address.is_v4()) return a.address.is_v4();
  if (a.address.is_v4()) return a.address.to_v4().to_bytes() < b.address.to_v4().to_bytes();
  return a.address.to_v6().to_bytes() < b.address.to_v6().to_bytes();
}

}  // namespace

std::vector<asio::ip::address> direct_addresses(const State& state) {
  std::vector<Candidate> candidates;
  bool preferred_v6 = false;
  for (const auto& [name, interface] : state.interfaces) {
    if (!(interface.flags & kIffUp) || (interface.flags & kIffLoopback)) continue;
    const Reach reach = reach_of(state, interface);
    for (const auto& net : interface.addrs) {
      if (const auto* v4 = std::get_if<InterfaceNet::V4>(&net.value)) {
        candidates.push_back({reach, v4->net.addr});
        continue;
      }
      const auto& v6 = std::get<InterfaceNet::V6>(net.value);
      if (!usable(v6)) continue;
      // Tracked across the whole host: one preferred address on one interface removes the
      // deprecated ones on the others.
      preferred_v6 = preferred_v6 || !v6.flags.deprecated;
      candidates.push_back({reach, v6.net.addr, v6.flags.deprecated});
    }
  }
  // A deprecated address still works, but only until its lifetime ends: it is kept only
  // when it is the host's last IPv6 way in.
  if (preferred_v6) std::erase_if(candidates, [](const Candidate& c) { return c.deprecated; });
  std::ranges::stable_sort(candidates, before);
  std::vector<asio::ip::address> out;
  out.reserve(candidates.size());
  for (auto& candidate : candidates) out.push_back(candidate.address);
  return out;
}

}  // namespace veyra::interfaces
