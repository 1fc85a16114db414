#include "agentd/process/ring.hpp"

#include <gtest/gtest.h>

namespace agentd::process {
namespace {

TEST(Ring, NumbersChunksAcrossStreamsAndOffsetsWithinEach) {
  Ring ring;
  ring.push("stdout", std::string(100, 'o'));
  ring.push("stderr", "e");
  ring.push("stdout", "x");
  ring.push("other", "zz");
  ASSERT_EQ(ring.chunks.size(), 4u);
  EXPECT_EQ(ring.chunks[1].offset, 0u);
  EXPECT_EQ(ring.chunks[1].seq, 2u);
  EXPECT_EQ(ring.chunks[2].offset, 100u);
  EXPECT_EQ(ring.chunks[2].seq, 3u);
  EXPECT_EQ(ring.chunks[3].offset, 1u);  // any name but "stdout" counts as standard error
  EXPECT_EQ(ring.stdout_total, 101u);
  EXPECT_EQ(ring.stderr_total, 3u);
  EXPECT_EQ(ring.bytes, 104u);
  EXPECT_EQ(ring.seq, 4u);
  EXPECT_EQ(ring.open, 2u);
}

TEST(Ring, KeepsExactlyTheCapacityAndDropsWholeChunksBeyondIt) {
  Ring ring;
  const std::string block(8192, 'a');
  for (std::uint64_t i = 0; i < kRingCapacity / block.size(); ++i) ring.push("stdout", block);
  EXPECT_EQ(ring.bytes, kRingCapacity);
  EXPECT_EQ(ring.chunks.size(), 512u);
  ring.push("stderr", "b");
  EXPECT_EQ(ring.chunks.size(), 512u);
  EXPECT_EQ(ring.bytes, kRingCapacity - block.size() + 1);
  EXPECT_EQ(ring.chunks.front().seq, 2u);
  EXPECT_EQ(ring.chunks.front().offset, block.size());
  EXPECT_EQ(ring.chunks.front().data.size(), block.size());  // never a part of a chunk
  EXPECT_EQ(ring.stdout_total, kRingCapacity);
}

}  // namespace
}  // namespace agentd::process
