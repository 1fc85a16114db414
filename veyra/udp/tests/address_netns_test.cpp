// The rebinding socket when its address leaves the machine and comes back, in a network
// namespace of the test's own.

#include <gtest/gtest.h>

#include "ostrel/testing/netns.hpp"
#include "udp_test_support.hpp"

namespace veyra::udp {
namespace {

using namespace testing;
using ostrel::testing::sh;

class UdpSocketAddressNetns : public ostrel::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    sh("ip link set lo up");
    sh("ip addr add 198.51.100.7/32 dev lo");
  }
  Endpoint own(std::uint16_t port = 0) const {
    return Endpoint(asio::ip::make_address("198.51.100.7"), port);
  }
};

TEST_F(UdpSocketAddressNetns, ARemovedAddressFailsAForcedRebindAndOperationsComeBackWhenItReturns) {
  rt::Runtime runtime;
  rt::ManualClock clock;
  auto socket = UdpSocket::bind(runtime.executor(), own(),
                                UdpSocket::Options{&System::real(), nullptr, &clock});
  auto peer = UdpSocket::bind(runtime.executor(), loopback());
  ASSERT_TRUE(socket && peer);
  auto address = *(*socket)->local_addr();
  auto gso = (*socket)->max_gso_segments();
  auto gro = (*socket)->gro_segments();

  sh("ip addr del 198.51.100.7/32 dev lo");
  auto rebound = (*socket)->rebind();
  ASSERT_FALSE(rebound.has_value());
  EXPECT_EQ(rebound.error().kind, ErrorKind::address_not_available);
  EXPECT_TRUE((*socket)->is_broken());
  // Closed, it still answers the values it had.
  EXPECT_EQ((*socket)->max_gso_segments(), gso);
  EXPECT_EQ((*socket)->gro_segments(), gro);
  EXPECT_FALSE((*socket)->may_fragment());
  EXPECT_EQ((*socket)->local_addr().error(), IoError::socket_closed());

  // While the address is away operations fail with the bind error (tried again once a
  // second on the socket's clock).
  auto receive = run_limited(runtime, receive_text(*socket));
  ASSERT_TRUE(receive && !*receive);
  EXPECT_EQ(receive->error().kind, ErrorKind::address_not_available);
  auto send = run_limited(runtime, send_text(*socket, *(*peer)->local_addr(), "lost"));
  ASSERT_TRUE(send && !*send);
  EXPECT_EQ(send->error().kind, ErrorKind::address_not_available);

  // Back again: the next operation once the retry is due rebinds by itself, to the same port.
  sh("ip addr add 198.51.100.7/32 dev lo");
  clock.advance(rebind_retry_interval);
  EXPECT_EQ(received_from_peer(runtime, *socket, *peer, address, "returned",
                               (*socket)->rebind_attempts()),
            "returned");
  EXPECT_EQ(*(*socket)->local_addr(), address);
  EXPECT_FALSE((*socket)->is_broken());
}

}  // namespace
}  // namespace veyra::udp
