/*
 * Holds a byte queue to one promise: what is appended comes out once and in order, however the
 * sizes of appends and reads fall. One test appends everything and then drains it; the other
 * alternates appends and reads, then clears and starts over. Both compare with bytes computed from
 * their position in the stream.
 */
#include "received_bytes.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorvel::peer::detail {
namespace {

// A byte depends only on its position, so slices join up: position 2 gives 262 % 251 = 11
// whichever slice holds it. Values repeat every 251 positions and 65536 is no multiple of that, so
// bytes one block out of place differ.
std::vector<std::uint8_t> pattern(std::size_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i)
    bytes[i] = static_cast<std::uint8_t>((from + i) * 131 % 251);
  return bytes;
}

struct Case {
  const char* name;
  std::vector<std::size_t> appends;  // sizes, appended in turn
  std::size_t read_size;             // every read asks for this much
};

// Sizes around the 64 KiB block: a byte short, exact, a byte over, several blocks at once.
const Case kCases[] = {
    {"packets read in small pieces", {1200, 1200, 1200, 1200}, 7},
    {"a block's worth in one append, read a byte at a time near its end", {65535, 1, 1}, 65535},
    {"appends straddling block ends", {65535, 2, 65534, 3}, 4096},
    {"one append of several blocks, read at once", {3 * 65536 + 17}, 1 << 20},
    {"reads larger than what is held", {10, 20, 30}, 1000},
};

TEST(ReceivedBytes, BytesComeOutInTheirOrderWhateverTheAppendAndReadSizes) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReceivedBytes received;
    const std::size_t total = std::accumulate(c.appends.begin(), c.appends.end(), std::size_t{0});
    std::size_t appended = 0;
    for (std::size_t size : c.appends) {
      auto bytes = pattern(appended, size);
      received.append(bytes);
      appended += size;
    }
    EXPECT_EQ(received.size(), total);
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(c.read_size);
    while (!received.empty()) {
      const std::size_t n = received.read(buffer);
      // Without this stop, a read that gives nothing from a non-empty queue would loop for ever.
      ASSERT_GT(n, 0u);
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(out, pattern(0, total));
    EXPECT_EQ(received.read(buffer), 0u);
  }
}

TEST(ReceivedBytes, ReadsInterleavedWithAppendsAndAClearLeaveNothingBehind) {
  ReceivedBytes received;
  std::vector<std::uint8_t> buffer(50000);
  std::size_t appended = 0, read = 0;
  for (int round = 0; round < 20; ++round) {
    auto bytes = pattern(appended, 30000);
    received.append(bytes);
    appended += bytes.size();
    const std::size_t n = received.read(buffer);
    // The check starts where the last read ended and covers n bytes, so a short read is compared
    // correctly too.
    EXPECT_EQ(
        std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
        pattern(read, n));
    read += n;
    EXPECT_EQ(received.size(), appended - read);
  }
  received.clear();
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(received.read(buffer), 0u);
  auto after = pattern(7, 100);
  received.append(after);
  ASSERT_EQ(received.read(buffer), 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 100), after);
}

}  // namespace
}  // namespace quorvel::peer::detail
