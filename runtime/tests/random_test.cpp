/*
 * Checks that a seeded source gives one byte stream per seed, wherever the calls cut it, and that
 * the system source fills its buffer and does not repeat itself. A helper joins the bytes of
 * several fills so that differently split draws can be compared.
 */
#include "quorvel/rt/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quorvel::rt {
namespace {

std::vector<std::uint8_t> draw(RandomSource& random, std::initializer_list<std::size_t> sizes) {
  std::vector<std::uint8_t> bytes;
  for (auto size : sizes) {
    std::vector<std::uint8_t> part(size);
    random.fill(part);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

TEST(SeededRandom, GivesTheSameBytesForTheSameSeedHoweverTheCallsSplitThem) {
  SeededRandom whole(42);
  SeededRandom pieces(42);
  SeededRandom odd(42);
  const auto expected = draw(whole, {61});
  // The sizes add up to 61 like the single call, with cuts after bytes 1, 8, 16, 19 and 51.
  EXPECT_EQ(draw(pieces, {1, 7, 8, 3, 32, 10}), expected);
  // An empty fill must use up nothing of the stream: 0 + 5 + 0 + 56 is 61 again.
  EXPECT_EQ(draw(odd, {0, 5, 0, 56}), expected);
}

TEST(SeededRandom, GivesOtherBytesForAnotherSeedAndForTheNextCall) {
  SeededRandom first(1);
  SeededRandom second(2);
  const auto a = draw(first, {32});
  EXPECT_NE(a, draw(second, {32}));
  EXPECT_NE(a, draw(first, {32}));
}

TEST(SystemRandom, FillsEveryByteAndDiffersBetweenCalls) {
  // 32 zero bytes, or the same 32 bytes twice, from a working CSPRNG has a chance of 2^-256.
  const auto a = draw(system_random(), {32});
  const auto b = draw(system_random(), {32});
  EXPECT_NE(a, std::vector<std::uint8_t>(32, 0));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quorvel::rt
