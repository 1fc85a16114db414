// The endpoint following the host's network, in network namespaces of each case's own: the
// direct addresses it reports and the rebinding of its sockets after a major change.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/testing/netns.hpp"
#include "peer_test_support.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using ostrel::testing::kKernelSettles;
using ostrel::testing::sh;
using quorvel::sys::testing::eventually;

// The log target used both to set up the capture and to pick its messages; the two must agree or
// logged() finds nothing.
constexpr std::string_view network_target = "quorvel::peer::network";
// A returned address is taken again by the next paced attempt (1 s) or by the rebind of the
// major change the monitor reports 250 ms after it, whichever comes first; a loaded machine
// gets a margin on top.
constexpr auto rebind_pace_and_monitor_delay = 5s;

class EndpointInNamespace : public ostrel::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before any link is created.
    if (HasFatalFailure()) return;
    // Both ends of the veth pair are brought up, because an end has a carrier only while its
    // partner is up too.
    sh("ip link set lo up && ip link add vethA type veth peer name vethB && ip link set vethA up "
       "&& "
       "ip link set vethB up");
  }

  rt::Runtime runtime;
};

// Returns 0 when no socket of the family is bound, which cannot be mistaken for a result because a
// bound socket has a real port.
std::uint16_t port_of(const Endpoint& endpoint, AddressFamily family) {
  for (const auto& bound : endpoint.bound_sockets()) {
    if (bound.family() == family) return bound.port();
  }
  return 0;
}

// Address and port must both match; the right IP at another port does not count as listed.
bool lists(const std::vector<SocketAddress>& addresses, const SocketAddress& address) {
  return std::ranges::find(addresses, address) != addresses.end();
}

// The kernel's identities (inodes) of the UDP sockets bound to `port`: a rebound socket is a
// new one on the same port.
std::set<std::string> udp_sockets_on(std::uint16_t port) {
  std::set<std::string> inodes;
  // The kernel lists IPv4 and IPv6 sockets in separate tables, and the port may be in use in
  // either.
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The columns are read by position up to the inode, the tenth; the ones between only have to
      // be stepped over. Only `local` and `inode` are used.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The local column is address and port in hexadecimal, so "0100007F:0FA0" gives 0x0FA0,
      // which is port 4000.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The whole message has to be equal, so a change to the wording of the log line must be repeated
// in the tests.
bool logged(const log::Capture& capture, std::string_view message) {
  auto messages = capture.messages(network_target);
  return std::ranges::find(messages, message) != messages.end();
}

TEST_F(EndpointInNamespace, AddressesAddedAndRemovedInTheNamespaceShowInTheDirectAddresses) {
  auto endpoint = bind_endpoint(runtime, key_from(1));
  // The expected addresses are put together before the host has them: the IP that will be added,
  // with the port already bound for its family.
  const SocketAddress v4(asio::ip::make_address("192.0.2.10"),
                         port_of(endpoint, AddressFamily::ipv4));
  const SocketAddress v6(asio::ip::make_address("2001:db8::10"),
                         port_of(endpoint, AddressFamily::ipv6));
  ASSERT_NE(v4.port(), 0);
  ASSERT_NE(v6.port(), 0);
  EXPECT_FALSE(lists(endpoint.current_address().direct_addresses, v4));

  // nodad makes the IPv6 address usable at once; otherwise it would be tentative until duplicate
  // address detection (DAD) had ended.
  sh("ip addr add 192.0.2.10/24 dev vethA && ip -6 addr add 2001:db8::10/64 dev vethA nodad");
  // The change reaches the endpoint through the kernel's notifications, some time after the
  // command returns, so the condition is polled. Both addresses must be in the same snapshot.
  EXPECT_TRUE(eventually(
      [&] {
        auto direct = endpoint.current_address().direct_addresses;
        return lists(direct, v4) && lists(direct, v6);
      },
      kKernelSettles));
  auto direct = endpoint.current_address().direct_addresses;
  EXPECT_TRUE(std::ranges::none_of(direct, [](const SocketAddress& address) {
    return address.address().is_loopback();
  })) << "loopback is no way in for a device";

  sh("ip addr del 192.0.2.10/24 dev vethA");
  EXPECT_TRUE(eventually(
      [&] {
        auto direct = endpoint.current_address().direct_addresses;
        // The IPv6 address must survive the removal of the other, so an update that simply emptied
        // the list would not pass.
        return !lists(direct, v4) && lists(direct, v6);
      },
      kKernelSettles));
  run(runtime, endpoint.close());
}

TEST_F(EndpointInNamespace, TheReachableAddressesComeFirstAndUnusableOnesAreLeftOut) {
  // Eight container-style bridges sort before the LAN address of the default route's link.
  for (int i = 1; i <= 8; ++i) {
    sh("ip link add br" + std::to_string(i) + " type bridge && ip link set br" + std::to_string(i) +
       " up && ip addr add 172." + std::to_string(16 + i) + ".0.1/16 dev br" + std::to_string(i));
  }
  sh("ip addr add 192.168.1.10/24 dev vethA && ip route add default via 192.168.1.1 dev vethA");
  // One probe and a 50 ms interval bring the outcome of vethA's DAD quickly. The settings have to
  // be in place before the addresses are added.
  sh("echo 1 > /proc/sys/net/ipv6/conf/vethA/dad_transmits && "
     "echo 50 > /proc/sys/net/ipv6/neigh/vethA/retrans_time_ms");
  sh("ip -6 addr add 2001:db8::10/64 dev vethA nodad");
  sh("ip -6 addr add 2001:db8::7/64 dev vethA preferred_lft 0 nodad");  // deprecated
  // Another host (vethB) holds 2001:db8::5: vethA's DAD fails.
  sh("ip -6 addr add 2001:db8::5/64 dev vethB preferred_lft 0 nodad");
  // vethB must hold the address already when vethA starts to probe, or there would be no one to
  // object to it.
  sh("ip -6 addr add 2001:db8::5/64 dev vethA");
  // No carrier: DAD never ends and the address stays tentative.
  sh("ip link add vethC type veth peer name vethD && ip link set vethC up");
  // vethD is never brought up, which is what keeps vethC without a carrier.
  sh("ip -6 addr add 2001:db8:1::9/64 dev vethC");
  // The endpoint is bound only after DAD has failed, so its first list of addresses is already
  // built from the final flags.
  ASSERT_TRUE(eventually(
      [] {
        // 2001:db8::5 on vethA with IFA_F_DADFAILED | IFA_F_TENTATIVE (0x48).
        std::ifstream in("/proc/net/if_inet6");
        std::string address, index, prefix, scope, flags, name;
        while (in >> address >> index >> prefix >> scope >> flags >> name) {
          // The kernel writes the address as 32 digits without colons. The interface name is
          // needed as well, since vethB has the same address without the failure.
          if (address == "20010db8000000000000000000000005" && name == "vethA")
            return (std::stoul(flags, nullptr, 16) & 0x48) == 0x48;
        }
        return false;
      },
      kKernelSettles))
      << "vethA's DAD did not fail";

  auto endpoint = bind_endpoint(runtime, key_from(3));
  const auto v4 = port_of(endpoint, AddressFamily::ipv4);
  const auto v6 = port_of(endpoint, AddressFamily::ipv6);
  auto at = [](const char* ip, std::uint16_t port) {
    return SocketAddress(asio::ip::make_address(ip), port);
  };
  const auto direct = endpoint.current_address().direct_addresses;
  // ASSERT, because the next checks read the first two entries.
  ASSERT_GE(direct.size(), 2u);
  EXPECT_EQ(direct[0].to_string(), at("192.168.1.10", v4).to_string())
      << "the default route's link comes first";
  EXPECT_EQ(direct[1].to_string(), at("2001:db8::10", v6).to_string());
  for (const char* unusable : {"2001:db8::7", "2001:db8::5", "2001:db8:1::9"}) {
    EXPECT_FALSE(lists(direct, at(unusable, v6))) << unusable << " is listed";
  }
  // The bridges come later in the list but are not dropped: order expresses preference, and only
  // unusable addresses are left out.
  for (int i = 1; i <= 8; ++i) {
    const std::string bridge = "172." + std::to_string(16 + i) + ".0.1";
    EXPECT_TRUE(lists(direct, at(bridge.c_str(), v4))) << bridge << " is left out";
  }
  run(runtime, endpoint.close());
}

// Echoes what arrives on the peer's first stream until it ends.
rt::Task<> echo_first_stream(Connection connection) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  std::array<std::byte, 1024> buffer;
  for (;;) {
    auto n = co_await stream->recv.read(buffer);
    // An error and a read of 0 bytes, the end of the stream, both leave the loop, after which the
    // echo side finishes its own direction.
    if (!n || *n == 0) break;
    if (!co_await stream->send.write(std::span(buffer.data(), *n))) co_return;
  }
  (void)stream->send.finish();
}

// Writes `text` and reads back as many bytes; what came back.
rt::Task<std::string> exchange(BiStream& stream, std::string text) {
  // An empty string stands for a failed write; it differs from the text sent, so the caller's
  // comparison fails.
  if (!co_await stream.send.write(text)) co_return "";
  std::string back;
  std::array<std::byte, 1024> buffer;
  // A stream keeps no message boundaries, so even the six bytes of "before" may arrive in several
  // reads and are collected until the count is reached.
  while (back.size() < text.size()) {
    auto n = co_await rt::with_timeout(rt::steady_clock(), 10s, stream.recv.read(buffer));
    // The result is nested: !n means that the 10 s ran out, !*n that the read failed, and **n is
    // the byte count, 0 at the end of the stream. The tests must keep this order, as each makes
    // the next dereference valid.
    if (!n || !*n || **n == 0) break;
    back.append(reinterpret_cast<const char*>(buffer.data()), **n);
  }
  co_return back;
}

TEST_F(EndpointInNamespace, OnlyAMajorChangeRebindsTheSocketsAndALiveStreamFlowsAcrossIt) {
  sh("ip addr add 192.0.2.10/24 dev vethA");
  // The capture starts before the endpoints exist, so no message of theirs about the network is
  // missed.
  log::Capture capture({std::string(network_target), log::Level::info});
  auto server = bind_endpoint(runtime, key_from(1));
  auto client = bind_endpoint(runtime, key_from(2));
  auto [server_connection, client_connection] =
      connect_through(runtime, server, client, loopback_of(server));
  std::promise<void> echoed;
  // The echo runs on its own while the test writes and reads. Its completion handler sets the
  // promise whether the coroutine returned or threw, and refers to the local `echoed`, which
  // therefore has to outlive it.
  asio::co_spawn(asio::make_strand(runtime.executor()), echo_first_stream(server_connection),
                 [&](std::exception_ptr) { echoed.set_value(); });
  auto opened = run(runtime, client_connection.open_bi());
  ASSERT_TRUE(opened);
  BiStream stream = std::move(*opened);
  ASSERT_EQ(run(runtime, exchange(stream, "before")), "before");

  const auto server_port = port_of(server, AddressFamily::ipv4);
  const auto client_port = port_of(client, AddressFamily::ipv4);
  const auto server_sockets = udp_sockets_on(server_port);
  const auto client_sockets = udp_sockets_on(client_port);
  // Exactly one socket per port makes the later comparison of inodes unambiguous.
  ASSERT_EQ(server_sockets.size(), 1u);
  ASSERT_EQ(client_sockets.size(), 1u);

  // A second loopback address changes the state but not the way out.
  sh("ip addr add 127.0.0.2/8 dev lo");
  // Waiting for the log line first gives the next two checks their meaning: before the monitor has
  // dealt with the change, unchanged sockets would prove nothing.
  ASSERT_TRUE(eventually([&] { return logged(capture, "network changed (major: false)"); },
                         kKernelSettles));
  EXPECT_EQ(udp_sockets_on(server_port), server_sockets);
  EXPECT_EQ(udp_sockets_on(client_port), client_sockets);

  // The new default route changes the way out of the host, which makes this change a major one.
  sh("ip route add default via 192.0.2.1 dev vethA");
  ASSERT_TRUE(eventually(
      [&] {
        auto now_server = udp_sockets_on(server_port);
        auto now_client = udp_sockets_on(client_port);
        // The size is compared as well as the inodes, because during a rebind the port may have no
        // socket for a moment, and an empty set also differs from the old one.
        return now_server.size() == 1 && now_server != server_sockets && now_client.size() == 1 &&
               now_client != client_sockets;
      },
      kKernelSettles))
      << "both endpoints bind new sockets to their ports";
  EXPECT_TRUE(logged(capture, "network changed (major: true)"));

  // This is the stream opened before the rebind, so the reply shows that the connection carried on
  // over the new sockets.
  EXPECT_EQ(run(runtime, exchange(stream, "after the rebind")), "after the rebind");
  EXPECT_FALSE(client_connection.close_reason());
  EXPECT_FALSE(server_connection.close_reason());
  EXPECT_EQ(port_of(server, AddressFamily::ipv4), server_port);
  (void)stream.send.finish();
  // Finishing the stream makes the echo's read return 0 and ends its coroutine. Waiting for that
  // here keeps `echoed` alive until the handler has used it.
  quorvel::sys::testing::get_within(echoed.get_future(), "the echo side's end of the stream");

  stream = {};
  server_connection = {};
  client_connection = {};
  run(runtime, client.close());
  run(runtime, server.close());
}

// CPU time the whole process used so far, every thread included.
std::chrono::milliseconds process_cpu() {
  // Multiplying by 1000.0 keeps the division in floating point: 250000 ticks at 1000000 per second
  // give 250 ms, where dividing the integers first would give 0.
  return std::chrono::milliseconds(static_cast<long>(1000.0 * std::clock() / CLOCKS_PER_SEC));
}

TEST_F(EndpointInNamespace, ASocketWhoseAddressStaysGoneCostsNextToNoCpuAndRebindsOnceItReturns) {
  sh("ip addr add 192.0.2.10/24 dev vethA");
  const auto own = asio::ip::make_address("192.0.2.10");
  auto builder = test_builder(key_from(1));
  // The socket is bound to this one address instead of the wildcard, because only then does losing
  // the address make a rebind impossible. Port 0 lets the kernel choose.
  ASSERT_TRUE(builder.bind_address(SocketAddress(own, 0)));
  auto server = bind_endpoint(runtime, builder);
  // The port is noted while the socket exists; it is the key to finding the socket again in the
  // kernel's tables.
  const auto port = port_of(server, AddressFamily::ipv4);
  ASSERT_EQ(udp_sockets_on(port).size(), 1u);

  // Wi-Fi off: the monitor's rebind finds the address gone and leaves the socket broken.
  sh("ip addr del 192.0.2.10/24 dev vethA");
  // No socket on the port means that the old one was closed and no new one could be bound. The
  // measurement must not begin before that state is reached.
  ASSERT_TRUE(eventually([&] { return udp_sockets_on(port).empty(); }, kKernelSettles));
  const auto before = process_cpu();
  std::this_thread::sleep_for(10s);  // the measured stretch, not a wait for a condition
  const auto used = process_cpu() - before;
  std::cout << "CPU time of the process while its address stayed gone for 10 s: " << used.count()
            << " ms\n";
  // Less than 1 s of CPU in 10 s is under a tenth of one core. A retry loop without a pause would
  // keep a core busy and use close to the full 10 s.
  EXPECT_LT(used, 1s) << "a broken socket retries its rebind without pause";

  sh("ip addr add 192.0.2.10/24 dev vethA");
  ASSERT_TRUE(
      eventually([&] { return udp_sockets_on(port).size() == 1; }, rebind_pace_and_monitor_delay));
  auto client = bind_endpoint(runtime, key_from(2));
  // The client dials the address itself and not loopback, since the server's socket receives only
  // what is sent to 192.0.2.10.
  auto [server_connection, client_connection] =
      connect_through(runtime, server, client, SocketAddress(own, port));
  EXPECT_FALSE(client_connection.close_reason());
  server_connection = {};
  client_connection = {};
  run(runtime, client.close());
  run(runtime, server.close());
}

}  // namespace
}  // namespace quorvel::peer
