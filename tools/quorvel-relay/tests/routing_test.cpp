// Routing between registered clients with stand-in participants: no sockets, no TLS.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "registry.hpp"
#include "routing.hpp"
#include "unit_values.hpp"

namespace quorvel::relay_server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::key_of;
using testing::kStart;

// A client that keeps what it is given, and takes frames only while `accepting`.
struct StandIn : Participant {
  // Returning false stands for a destination with no room, which route reports as queue_full.
  bool deliver(relay::Bytes frame) override {
    if (!accepting) return false;
    frames.push_back(std::move(frame));
    return true;
  }
  void close(std::string reason) override { closed.push_back(std::move(reason)); }
  bool accepting = true;
  std::vector<relay::Bytes> frames;
  std::vector<std::string> closed;
};

class RelayRouting : public ::testing::Test {
 protected:
  // A stand-in registered under key_of(fill).
  std::shared_ptr<StandIn> join(std::uint8_t fill) {
    auto client = std::make_shared<StandIn>();
    // The registry does not keep the client alive, so the caller must hold the returned pointer
    // for as long as the client is to be found.
    registry.put(key_of(fill), client);
    return client;
  }

  // Names key_of(1) as the source whichever sender is passed, so sender should be the client
  // joined under 1. The caller supplies the time, so a test can place its steps to the millisecond
  // without waiting.
  Routed send(Router& router, StandIn& sender, std::uint8_t to, std::size_t size,
              TimePoint now = kStart) {
    const relay::Bytes datagram(size, 0xD7);
    return router.route(key_of(1), sender, {key_of(to), datagram}, now);
  }

  Registry registry;
};

TEST_F(RelayRouting, ADatagramReachesItsDestinationNamingItsSource) {
  auto alice = join(1);
  auto bob = join(2);
  Router router(registry, relay::kDefaultRateBytesPerSecond, kStart);
  EXPECT_EQ(send(router, *alice, 2, 1200), Routed::relayed);
  ASSERT_EQ(bob->frames.size(), 1u);
  EXPECT_EQ(bob->frames[0], relay::encode_recv_datagram(key_of(1), relay::Bytes(1200, 0xD7)));
  EXPECT_TRUE(alice->frames.empty());
}

TEST_F(RelayRouting, AnUnknownKeyIsAnsweredWithPeerGoneOncePerInterval) {
  auto alice = join(1);
  Router router(registry, relay::kDefaultRateBytesPerSecond, kStart);
  const auto gone = relay::encode_peer_gone(key_of(9));
  struct Step {
    milliseconds at;
    Routed routed;
  };
  // The answer at 0 ms starts a quiet second: 999 is still inside it, 1000 is past it and is
  // answered again, and 1500 is only 500 after that second answer. alice therefore gets two frames
  // from five sends.
  const Step steps[] = {
      {milliseconds(0), Routed::peer_gone},          {milliseconds(0), Routed::peer_gone_quiet},
      {milliseconds(999), Routed::peer_gone_quiet},  {milliseconds(1000), Routed::peer_gone},
      {milliseconds(1500), Routed::peer_gone_quiet},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(send(router, *alice, 9, 10, kStart + step.at), step.routed) << step.at.count();
  }
  EXPECT_EQ(alice->frames, (std::vector<relay::Bytes>{gone, gone}));
}

TEST_F(RelayRouting, DatagramsPastTheSendersRateAreDroppedBeforeTheLookup) {
  auto alice = join(1);
  auto bob = join(2);
  // The burst of 1 MiB, then 1,000 bytes per second.
  Router router(registry, 1000, kStart);
  // Time stands still at kStart, so nothing refills: 1,024 datagrams of 1,024 bytes use up the
  // 1,048,576 bytes exactly, and the next one ends the loop.
  std::size_t sent = 0;
  while (send(router, *alice, 2, 1024) == Routed::relayed) sent += 1024;
  EXPECT_EQ(sent, relay::kRateBurstBytes);
  EXPECT_EQ(send(router, *alice, 9, 1000), Routed::over_rate) << "no PeerGone past the rate";
  // One second at 1,000 bytes per second pays for exactly this datagram, the 1,025th that bob
  // receives.
  EXPECT_EQ(send(router, *alice, 2, 1000, kStart + seconds(1)), Routed::relayed);
  EXPECT_EQ(bob->frames.size(), sent / 1024 + 1);
}

TEST_F(RelayRouting, ADestinationThatTakesNothingCountsAsAFullQueue) {
  auto alice = join(1);
  auto bob = join(2);
  bob->accepting = false;
  Router router(registry, relay::kDefaultRateBytesPerSecond, kStart);
  EXPECT_EQ(send(router, *alice, 2, 100), Routed::queue_full);
}

TEST_F(RelayRouting, ANewerRegistrationClosesTheOlderWhoseEndLeavesTheNewer) {
  auto alice = join(1);
  auto older = join(2);
  auto newer = join(2);
  EXPECT_EQ(older->closed,
            std::vector<std::string>{"replaced by a newer connection with the same key"});
  EXPECT_TRUE(newer->closed.empty());
  // Removal names the client as well as the key. older no longer holds the key, so the entry of
  // newer has to stay.
  registry.remove(key_of(2), older.get());
  Router router(registry, relay::kDefaultRateBytesPerSecond, kStart);
  EXPECT_EQ(send(router, *alice, 2, 10), Routed::relayed);
  EXPECT_EQ(newer->frames.size(), 1u);
  EXPECT_TRUE(older->frames.empty());

  registry.remove(key_of(2), newer.get());
  // newer is still alive here, so it is the removal, not a lapsed owner, that makes the peer gone.
  // Only alice's entry is left.
  EXPECT_EQ(send(router, *alice, 2, 10), Routed::peer_gone);
  EXPECT_EQ(registry.size(), 1u);
}

TEST_F(RelayRouting, AClientThatWentAwayIsNotFound) {
  auto alice = join(1);
  join(2);  // its only owner is gone at once, as a connection whose tasks all ended
  Router router(registry, relay::kDefaultRateBytesPerSecond, kStart);
  EXPECT_EQ(send(router, *alice, 2, 10), Routed::peer_gone);
}

}  // namespace
}  // namespace quorvel::relay_server
