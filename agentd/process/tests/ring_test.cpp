#include "agentd/process/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

TEST(Ring, FindsAChunkBySequenceNumberAtEveryEdge) {
  Ring empty;
  EXPECT_EQ(empty.position_of(0), 0u);
  EXPECT_EQ(empty.position_of(1), 0u);
  EXPECT_EQ(empty.position_of(7), 0u);

  // Wrapped: 514 chunks pushed into room for 512, so sequence numbers 3..514 remain.
  Ring ring;
  const std::string block(8192, 'a');
  for (int i = 0; i < 514; ++i) ring.push(i % 2 == 0 ? "stdout" : "stderr", block);
  ASSERT_EQ(ring.chunks.size(), 512u);
  ASSERT_EQ(ring.chunks.front().seq, 3u);
  struct Case {
    std::uint64_t seq;
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {0, 0},  // before anything was pushed
      {1, 0},  // evicted: the oldest retained chunk comes next
      {3, 0},  // the first retained chunk
      {4, 1},
      {300, 297},
      {514, 511},  // the last chunk pushed
      {515, 512},  // not pushed yet
      {UINT64_MAX, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto position = ring.position_of(c.seq);
    ASSERT_EQ(position, c.position);
    if (position < ring.chunks.size()) {
      EXPECT_EQ(ring.chunks[position].seq, std::max<std::uint64_t>(c.seq, 3));
    }
  }
}

}  // namespace
}  // namespace agentd::process
