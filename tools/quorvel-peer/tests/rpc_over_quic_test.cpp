#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using RpcOverQuicTest = NetworkedHostTest;

TEST_F(RpcOverQuicTest, APairedDeviceCallsMethodsAndAnUnpairedOneIsRefused) {
  ASSERT_TRUE(start_network().contains("ok"));
  auto refused = rpc("stranger", "ListAgents");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.json(),
            Json({{"code", "unauthorized"}, {"message", "Device is not authorized."}}))
      << refused.out << refused.err;

  pair("phone", {"view"});
  auto agents = rpc("phone", "ListAgents");
  ASSERT_EQ(agents.status, 0) << agents.out << agents.err;
  ASSERT_TRUE(agents.json().is_array()) << agents.out;
  EXPECT_EQ(agents.json().size(), 3u);

  auto unknown = rpc("phone", "NoSuchMethod");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.json(), Json({{"code", "unsupported"}, {"message", "Unknown method."}}))
      << unknown.out;
}

}  // namespace
}  // namespace quorvel::peer_testing

namespace quorvel::peer_testing {
namespace {

// The host ends a refused stream right after its error frame; that frame must still
// arrive every time, not only when the device happens to read before the stream goes.
TEST_F(RpcOverQuicTest, EveryRefusalArrivesAsTheStreamsLastFrame) {
  ASSERT_TRUE(start_network().contains("ok"));
  for (int i = 0; i < 12; ++i) {
    auto refused = rpc("stranger-" + std::to_string(i), "Ping");
    EXPECT_EQ(refused.json(),
              Json({{"code", "unauthorized"}, {"message", "Device is not authorized."}}))
        << "run " << i << ": " << refused.out;
  }
}

}  // namespace
}  // namespace quorvel::peer_testing
