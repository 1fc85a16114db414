/*
 * Sends hand-built UDP datagrams from a bare socket to an endpoint on loopback and checks the raw
 * bytes it answers with when the packet belongs to no connection. RawPeer owns the socket; a test
 * builds its packet, sends it, waits up to five seconds for one answer, and finally closes the
 * endpoint on the same runtime.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "peer_test_support.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A plain UDP socket on loopback that speaks raw packets to an endpoint.
class RawPeer {
 public:
  RawPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~RawPeer() { ::close(fd_); }
  void send(const SocketAddress& to, const std::vector<std::uint8_t>& packet) {
    ASSERT_EQ(::sendto(fd_, packet.data(), packet.size(), 0, to.endpoint().data(),
                       static_cast<socklen_t>(to.endpoint().size())),
              static_cast<ssize_t>(packet.size()));
  }
  // The next datagram, or nothing within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit) {
    pollfd fd{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both come back as nothing, so a missing answer fails the
    // test instead of blocking it in recv.
    if (::poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than any UDP payload, so recv cannot cut a datagram short and the length checked
    // later is the real one.
    std::vector<std::uint8_t> packet(65536);
    auto n = ::recv(fd_, packet.data(), packet.size(), 0);
    if (n < 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return packet;
  }

 private:
  int fd_;
};

// Bytes counting up from `first`, wrapping after 255: pattern(8, 0x10) is 0x10 to 0x17, which
// cannot be mistaken for pattern(8, 0x20).
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(PeerStateless, APacketOfAnUnknownConnectionGetsAShorterStatelessReset) {
  rt::Runtime runtime;
  auto endpoint = bind_endpoint(runtime, key_from(1));
  struct Case {
    std::size_t sent;
    std::size_t answer;  // one byte shorter, and no longer than a short packet
  };
  for (auto c : {Case{30, 29}, Case{44, 43}, Case{1200, 43}}) {
    // A new socket for each case, so a late answer to one packet is not read as the answer to the
    // next.
    RawPeer peer;
    auto packet = pattern(c.sent, 7);
    packet[0] = 0x41;  // short header: fixed bit, then 16 bytes of a connection id nobody issued
    peer.send(loopback_of(endpoint), packet);
    auto reset = peer.receive(5s);
    ASSERT_TRUE(reset) << c.sent;
    EXPECT_EQ(reset->size(), c.answer) << c.sent;
    EXPECT_EQ(reset->front() & 0xc0, 0x40) << "a reset looks like a short-header packet";
  }
  run(runtime, endpoint.close());
}

TEST(PeerStateless, AnUnknownVersionGetsAVersionNegotiationOfferingVersionOne) {
  rt::Runtime runtime;
  auto endpoint = bind_endpoint(runtime, key_from(1));
  const auto dcid = pattern(8, 0x10);
  const auto scid = pattern(8, 0x20);
  std::vector<std::uint8_t> packet{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};
  packet.insert(packet.end(), dcid.begin(), dcid.end());
  packet.push_back(8);
  packet.insert(packet.end(), scid.begin(), scid.end());
  packet.resize(1200);  // a client's first datagram is full size
  RawPeer peer;
  peer.send(loopback_of(endpoint), packet);
  auto answer = peer.receive(5s);
  ASSERT_TRUE(answer) << "no Version Negotiation";
  // Also keeps the fixed indexes below in range: 27 bytes hold the header and one version.
  ASSERT_GE(answer->size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
  const auto& a = *answer;
  EXPECT_TRUE(a[0] & 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 1, a.begin() + 5),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // The identifiers come back swapped.
  EXPECT_EQ(a[5], 8);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 6, a.begin() + 14), scid);
  EXPECT_EQ(a[14], 8);
  EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 15, a.begin() + 23), dcid);
  std::vector<std::uint32_t> versions;
  // The list starts at 1 + 4 + 1 + 8 + 1 + 8 = 23, in big-endian words: 0, 0, 0, 1 reads as 1.
  for (std::size_t i = 23; i + 4 <= a.size(); i += 4) {
    versions.push_back(std::uint32_t(a[i]) << 24 | std::uint32_t(a[i + 1]) << 16 |
                       std::uint32_t(a[i + 2]) << 8 | a[i + 3]);
  }
  EXPECT_NE(std::ranges::find(versions, 1u), versions.end());
  run(runtime, endpoint.close());
}

}  // namespace
}  // namespace quorvel::peer
