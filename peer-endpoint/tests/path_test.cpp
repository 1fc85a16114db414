#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "peer_test_support.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"
#include "udp_relay.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

rt::Task<Result<>> send_all(SendStream& send, std::size_t total) {
  std::string output(total, 'o');
  auto written = co_await send.write(output);
  if (!written) co_return written;
  co_return send.finish();
}

// Reads to the end; once `switch_after` bytes have arrived the device's NAT moves it to a
// new port, while it keeps talking (a word on its own side of the stream).
rt::Task<Result<std::size_t>> read_all(BiStream& stream, UdpRelay& relay,
                                       std::size_t switch_after) {
  std::array<std::byte, 65536> buffer{};
  std::size_t received = 0;
  bool switched = false;
  for (;;) {
    auto n = co_await stream.recv.read(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return received;
    received += *n;
    if (!switched && received >= switch_after) {
      switched = true;
      relay.rebind();
      if (auto more = co_await stream.send.write(std::string_view("still here")); !more) {
        co_return std::unexpected(more.error());
      }
    }
  }
}

// The host sends `total` bytes to the device across a rebinding; how many arrived.
rt::Task<Result<std::size_t>> output_across_a_rebinding(Connection host, Connection device,
                                                        UdpRelay& relay, std::size_t total,
                                                        std::size_t switch_after) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await device.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  if (auto hello = co_await opened->send.write(std::string_view("go")); !hello)
    co_return std::unexpected(hello.error());
  auto accepted = co_await host.accept_bi();
  if (!accepted) co_return std::unexpected(accepted.error());
  auto [sent, received] =
      co_await (send_all(accepted->send, total) && read_all(*opened, relay, switch_after));
  if (!sent) co_return std::unexpected(sent.error());
  co_return received;
}

TEST(PeerPaths, TheHostFollowsADeviceWhoseNatChangesItsPortWhileOutputKeepsArriving) {
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, key_from(1));
  auto device = bind_endpoint(runtime, key_from(2));
  UdpRelay relay(loopback_of(host));
  auto [host_side, device_side] = connect_through(runtime, host, device, relay.address());
  const auto first_port = relay.outward_address();
  ASSERT_EQ(host_side.paths().front().remote, TransportAddress(first_port));

  constexpr std::size_t total = 8 << 20;
  auto read = run(runtime, rt::with_timeout(rt::steady_clock(), 10s,
                                            output_across_a_rebinding(host_side, device_side, relay,
                                                                      total, 1 << 20)));
  ASSERT_TRUE(read) << "the output stopped after the rebinding";
  ASSERT_TRUE(*read) << read->error().message;
  EXPECT_EQ(**read, total);
  // The host validated the new path and sends there now.
  EXPECT_NE(relay.outward_address(), first_port);
  EXPECT_EQ(host_side.paths().front().remote, TransportAddress(relay.outward_address()));
  EXPECT_FALSE(host_side.close_reason());
  EXPECT_FALSE(device_side.close_reason());

  host_side = {};
  device_side = {};
  run(runtime, device.close());
  run(runtime, host.close());
}

// Packets begin at 1,200 bytes; loopback carries far more, so once ngtcp2's path-MTU
// probes get through, the output is carried in larger packets.
TEST(PeerPaths, OutputPacketsGrowPast1200BytesOnceThePathIsProbed) {
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, key_from(1));
  auto device = bind_endpoint(runtime, key_from(2));
  UdpRelay relay(loopback_of(host));
  auto [host_side, device_side] = connect_through(runtime, host, device, relay.address());
  constexpr std::size_t total = 4 << 20;
  auto read = run(runtime, rt::with_timeout(
                               rt::steady_clock(), 10s,
                               output_across_a_rebinding(host_side, device_side, relay, total,
                                                         std::numeric_limits<std::size_t>::max())));
  ASSERT_TRUE(read);
  ASSERT_TRUE(*read) << read->error().message;
  EXPECT_EQ(**read, total);
  EXPECT_GT(relay.largest_to_device(), 1200u);
  EXPECT_LE(relay.largest_to_device(), 1452u);

  host_side = {};
  device_side = {};
  run(runtime, device.close());
  run(runtime, host.close());
}

// Over a long path (the answers held for 150 ms, as a far mobile link keeps them) the device's
// first flight goes once: its probe timer starts from a round trip such links have, not a LAN's.
TEST(PeerPaths, AHandshakeOverALongPathSendsItsFirstFlightOnce) {
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, key_from(1));
  auto device = bind_endpoint(runtime, key_from(2));
  UdpRelay relay(loopback_of(host));
  relay.hold_to_device(true);
  auto connected = std::async(
      std::launch::async, [&] { return connect_through(runtime, host, device, relay.address()); });
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return relay.forwarded_from_device() > 0; }))
      << "the device sent nothing";
  std::this_thread::sleep_for(150ms);  // the round trip being measured, not a wait for a state
  const auto sent = relay.forwarded_from_device();
  relay.hold_to_device(false);
  auto [host_side, device_side] = quorvel::sys::testing::get_within(connected, "the handshake");
  EXPECT_EQ(sent, 1u) << "the device's first flight went out " << sent
                      << " times within one 150-ms round trip";

  host_side = {};
  device_side = {};
  run(runtime, device.close());
  run(runtime, host.close());
}

}  // namespace
}  // namespace quorvel::peer
