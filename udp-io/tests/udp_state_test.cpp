/*
 * Sends real datagrams over loopback between two sockets and checks what UdpState reports about
 * them, once for IPv4 and once for IPv6. The kernel running the tests must support both
 * UDP_SEGMENT and UDP_GRO, since the first test asserts their limits.
 */
#include "quorvel/udp_io/udp_state.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "quorvel/sys/socket.hpp"

namespace quorvel::udp_io {
namespace {

struct BoundSocket {
  sys::UniqueFd fd;
  Endpoint local;
};

BoundSocket bind_loopback(const asio::ip::address& ip) {
  auto fd = sys::open_udp_socket(ip.is_v6() ? AF_INET6 : AF_INET);
  EXPECT_TRUE(fd.has_value());
  // Port 0 lets the kernel choose a free port, so the real address has to be read back after
  // binding.
  Endpoint wanted(ip, 0);
  EXPECT_TRUE(sys::bind_socket(fd->get(), wanted.data(), static_cast<socklen_t>(wanted.size()))
                  .has_value());
  auto storage = sys::socket_local_address(fd->get());
  Endpoint local;
  std::memcpy(local.data(), &*storage, ip.is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return {std::move(*fd), local};
}

// Fails after five seconds instead of hanging if no datagram comes.
void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

struct Family {
  std::string name;
  asio::ip::address loopback;
};

// Lets gtest print the family's name in place of the raw bytes of the struct.
void PrintTo(const Family& family, std::ostream* out) {
  *out << family.name;
}

class UdpStateFamilies : public ::testing::TestWithParam<Family> {};

TEST_P(UdpStateFamilies, SegmentedSendWithEcnArrivesAsOneCoalescedReadWithItsDestination) {
  auto ip = GetParam().loopback;
  auto receiver = bind_loopback(ip);
  auto sender = bind_loopback(ip);
  auto receiving = UdpState::configure(receiver.fd.get(), family_of(ip));
  auto sending = UdpState::configure(sender.fd.get(), family_of(ip));
  ASSERT_TRUE(receiving.has_value());
  ASSERT_TRUE(sending.has_value());
  ASSERT_EQ(sending->max_gso_segments(), gso_segment_limit);
  ASSERT_EQ(receiving->gro_segments(), gro_segment_count);
  EXPECT_FALSE(sending->may_fragment());

  std::vector<std::uint8_t> contents(10'000);
  // Each 1000-byte segment is filled with its own number, so byte 3500 holds 3 and a lost or
  // reordered segment shows up in the final comparison.
  for (std::size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<std::uint8_t>(i / 1000);
  Transmit transmit{receiver.local, Ecn::ect1, contents, 1000, ip};
  ASSERT_TRUE(sending->send(sender.fd.get(), transmit).has_value());

  wait_readable(receiver.fd.get());
  // Each buffer can hold the whole send, and four are offered, so segments that were not coalesced
  // would show as a count above 1.
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(65536));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<RecvMeta> meta(4);
  auto n = receiving->recv(receiver.fd.get(), buffers, meta);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(meta[0].len, 10'000u);
  EXPECT_EQ(meta[0].stride, 1000u);
  EXPECT_EQ(meta[0].ecn, Ecn::ect1);
  EXPECT_EQ(meta[0].dst_ip, ip);
  EXPECT_EQ(meta[0].addr, sender.local);
  EXPECT_TRUE(std::equal(contents.begin(), contents.end(), storage[0].begin()));
}

TEST_P(UdpStateFamilies, AnEmptyReceiveIsWouldBlock) {
  auto ip = GetParam().loopback;
  auto receiver = bind_loopback(ip);
  auto state = UdpState::configure(receiver.fd.get(), family_of(ip));
  ASSERT_TRUE(state.has_value());
  std::vector<std::uint8_t> storage(2048);
  std::vector<std::span<std::uint8_t>> buffers{storage};
  std::vector<RecvMeta> meta(1);
  // Called without waiting, because nothing was sent. The socket has to be non-blocking for this
  // to return at all.
  auto n = state->recv(receiver.fd.get(), buffers, meta);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), std::errc::resource_unavailable_try_again);
}

// The generator names the cases v4 and v6 instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpStateFamilies,
                         ::testing::Values(Family{"v4", asio::ip::make_address("127.0.0.1")},
                                           Family{"v6", asio::ip::make_address("::1")}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorvel::udp_io
