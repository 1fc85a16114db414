/*
 * Checks the text forms of times and random identifiers against literal expected strings. Both
 * time tests build their inputs with the at() helpers, while the identifier test feeds new_uuid_v4
 * from byte sources it controls, so the text can be known in advance. The tests share no state.
 */
#include "agentd/types/time_text.hpp"

#include <gtest/gtest.h>

#include "agentd/types/uuid.hpp"

namespace agentd::types {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// A 64-bit nanosecond count reaches only 1677 to 2262, so this overload suits the dates near
// today. The year-range test below passes whole seconds and nanoseconds apart instead.
sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return at(y, mo, d, h, mi, s) + nanoseconds{ns};
}

// 999.9 ms must give .999, since rounding up would carry into the next second. A zero fraction
// still prints three digits, which keeps the length at 24.
TEST(SystemTimeText, TruncatesToMillisecondsAndHasFixedWidth) {
  EXPECT_EQ(system_time_text(
                time_point_cast<system_clock::duration>(at(2025, 3, 4, 5, 6, 7, 89'000'000))),
            "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(system_time_text(
                time_point_cast<system_clock::duration>(at(2025, 1, 1, 12, 0, 0, 999'900'000))),
            "2025-01-01T12:00:00.999Z");
  EXPECT_EQ(system_time_text(time_point_cast<system_clock::duration>(at(2025, 1, 1, 12, 0, 0, 0))),
            "2025-01-01T12:00:00.000Z");
  EXPECT_EQ(now().size(), 24u);
}

// Fraction digits come in groups of three: none, 3, 6 or 9. So 100'000'000 ns prints as .100 and a
// single nanosecond needs all nine.
TEST(HistoryTimeText, UsesTheFewestFractionDigitsThatAreExact) {
  struct Case {
    long long nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2025-03-04T05:06:07+00:00"},
      {100'000'000, "2025-03-04T05:06:07.100+00:00"},
      {123'456'000, "2025-03-04T05:06:07.123456+00:00"},
      {123'456'789, "2025-03-04T05:06:07.123456789+00:00"},
      {1, "2025-03-04T05:06:07.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_time_text(at(2025, 3, 4, 5, 6, 7), nanoseconds(c.nanos)), c.text);
  }
}

// Every year of four digits, far past the range of 64-bit nanoseconds (1677 to 2262).
TEST(HistoryTimeText, CoversTheYearsOfFourDigitsAndNoOthers) {
  struct Case {
    sys_seconds whole;
    long long nanos;
    std::optional<std::string> text;
  };
  // The two nullopt rows lie one second outside the first and last accepted seconds. 1600 is a
  // leap year because it divides by 400.
  const Case cases[] = {
      {at(2263, 1, 1, 0, 0, 0), 0, "2263-01-01T00:00:00+00:00"},
      {at(1600, 2, 29, 12, 0, 0), 500'000'000, "1600-02-29T12:00:00.500+00:00"},
      {at(0, 1, 1, 0, 0, 0), 0, "0000-01-01T00:00:00+00:00"},
      {at(9999, 12, 31, 23, 59, 59), 999'999'999, "9999-12-31T23:59:59.999999999+00:00"},
      {at(-1, 12, 31, 23, 59, 59), 0, std::nullopt},
      {at(10000, 1, 1, 0, 0, 0), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(history_time_text(c.whole, nanoseconds(c.nanos)), c.text)
        << c.whole.time_since_epoch().count();
  }
}

// Sixteen bytes of its own every call, shown as they are but for the version and variant.
class FixedBytes final : public quorvel::rt::RandomSource {
 public:
  explicit FixedBytes(std::uint8_t value) : value_(value) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) byte = value_;
  }

 private:
  std::uint8_t value_;
};

// Only two bytes change: the seventh keeps its low four bits under a 4, the ninth its low six bits
// under binary 10. So 0x5a becomes 4a and 9a.
TEST(Uuid, IsTheSourcesBytesAsVersionFourLowercaseText) {
  struct Case {
    std::uint8_t fill;
    const char* text;
  };
  const Case cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const auto& c : cases) {
    FixedBytes random(c.fill);
    EXPECT_EQ(new_uuid_v4(random), c.text);
  }
  quorvel::rt::SeededRandom first(9);
  quorvel::rt::SeededRandom again(9);
  // Equal seeds must give equal first identifiers, and a second draw from the same source must
  // differ.
  const auto id = new_uuid_v4(first);
  EXPECT_EQ(id, new_uuid_v4(again));
  EXPECT_NE(id, new_uuid_v4(first));
  EXPECT_NE(new_uuid_v4(quorvel::rt::system_random()), new_uuid_v4(quorvel::rt::system_random()));
}

}  // namespace
}  // namespace agentd::types
