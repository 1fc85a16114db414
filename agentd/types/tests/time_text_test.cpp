#include "agentd/types/time_text.hpp"

#include <gtest/gtest.h>

#include "agentd/types/uuid.hpp"

namespace agentd::types {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(SystemTimeText, TruncatesToMillisecondsAndHasFixedWidth) {
  EXPECT_EQ(system_time_text(time_point_cast<system_clock::duration>(at(2025, 3, 4, 5, 6, 7, 89'000'000))),
            "2025-03-04T05:06:07.089Z");
  EXPECT_EQ(system_time_text(time_point_cast<system_clock::duration>(at(2025, 1, 1, 12, 0, 0, 999'900'000))),
            "2025-01-01T12:00:00.999Z");
  EXPECT_EQ(system_time_text(time_point_cast<system_clock::duration>(at(2025, 1, 1, 12, 0, 0, 0))),
            "2025-01-01T12:00:00.000Z");
  EXPECT_EQ(now().size(), 24u);
}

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
    EXPECT_EQ(history_time_text(at(2025, 3, 4, 5, 6, 7, c.nanos)), c.text);
  }
}

TEST(Uuid, IsVersionFourLowercaseText) {
  const auto id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_uuid_v4());
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
}

}  // namespace
}  // namespace agentd::types
