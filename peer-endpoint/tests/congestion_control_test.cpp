#include <gtest/gtest.h>

#include "congestion_control.hpp"

namespace quorvel::peer::detail {
namespace {

// Direct paths must keep CUBIC (BBR halved the direct stream on loopback); only a path
// through a relay runs BBR v2.
TEST(PeerCongestionControl, DirectPathsKeepCubicAndRelayedPathsRunBbrTwo) {
  EXPECT_EQ(congestion_control_for(PathKind::direct), NGTCP2_CC_ALGO_CUBIC);
  EXPECT_EQ(congestion_control_for(PathKind::relayed), NGTCP2_CC_ALGO_BBR2);
}

}  // namespace
}  // namespace quorvel::peer::detail
