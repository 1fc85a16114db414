#include "agentd/pair_http/advertise.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <optional>

namespace agentd::pair_http {
namespace {

// An IPv4 address of this machine outside 127.0.0.0/8, if it has one.
std::optional<asio::ip::address_v4> local_network_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    asio::ip::address_v4 candidate(ntohl(address->sin_addr.s_addr));
    if (candidate.to_bytes()[0] != 127) found = candidate;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(Advertise, GivesOnlyTheLoopbackUrlWhenTheRouteStaysOnLoopbackOrCannotBeFound) {
  const std::vector<std::string> loopback_only{"http://127.0.0.1:8123/pair"};
  EXPECT_EQ(advertise(8123, asio::ip::make_address_v4("127.0.0.1")), loopback_only);
  EXPECT_EQ(advertise(8123, asio::ip::make_address_v4("127.9.9.9")), loopback_only);
  // Connecting a UDP socket to the broadcast address without permission fails.
  EXPECT_EQ(advertise(8123, asio::ip::address_v4::broadcast()), loopback_only);
  EXPECT_EQ(advertise(0, asio::ip::make_address_v4("127.0.0.1")).front(),
            "http://127.0.0.1:0/pair");
}

TEST(Advertise, AddsTheLocalNetworkUrlWhenTheRouteLeavesFromSuchAnAddress) {
  const auto local = local_network_address();
  if (!local) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  // The route to one of the machine's own addresses leaves from that address; nothing
  // is sent.
  const auto urls = advertise(65535, *local);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "http://127.0.0.1:65535/pair");
  EXPECT_EQ(urls[1], "http://" + local->to_string() + ":65535/pair");
}

}  // namespace
}  // namespace agentd::pair_http
