/*
 * Checks the arithmetic that puts a panel on a monitor and the rule that picks the monitor, using
 * made-up geometry so no display is needed. The first test compares whole placements, width and
 * height followed by x and y, for a table of monitors and clicks. The second feeds NaN and
 * out-of-range numbers to the placement and its integer conversions. The third covers the lookup
 * by point and the order of fallbacks when no monitor holds the point.
 */
#include "agent_tessel_desktop_lib/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace agent_tessel_desktop_lib::tray {
namespace {

// The arguments are positional: the full area first, then the work area, then the scale. Several
// tests make the two areas differ to show which one limits the panel.
MonitorArea monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                    std::int32_t wx, std::int32_t wy, std::uint32_t ww, std::uint32_t wh,
                    double scale) {
  return {x, y, width, height, wx, wy, ww, wh, scale};
}

TEST(PanelPlacement, TableOfMonitorsAndAnchors) {
  const auto retina = monitor(0, 0, 3024, 1964, 0, 50, 3024, 1864, 2);
  const auto plain = monitor(0, 0, 3024, 1964, 0, 0, 3024, 1964, 1);
  const auto left = monitor(-2560, 0, 2560, 1440, -2560, 0, 2560, 1440, 1);
  struct Case {
    const char* name;
    MonitorArea monitor;
    std::optional<Anchor> anchor;
    Placement expected;
  };
  // The panel is 320 by 480 logical units, centred under the click and 12 units below it, then
  // clamped to the work area. At scale 1 a click at 1500, 20 gives x 1500 - 160 = 1340 and y 20 +
  // 12 = 32. At scale 2 the panel is 640 wide, so a click at x 3000 would give 2680 and is held to
  // 3024 - 640 = 2384.
  const Case cases[] = {
      {"scale 2: x0 1180.4 rounds, y0 44 rises to the work area",
       retina,
       Anchor{1500.4, 20},
       {640, 960, 1180, 50}},
      {"scale 2: right edge", retina, Anchor{3000, 10}, {640, 960, 2384, 50}},
      {"scale 2: no anchor, flush right, 12 logical below the top",
       retina,
       std::nullopt,
       {640, 960, 2384, 74}},
      {"scale 1: under the click", plain, Anchor{1500, 20}, {320, 480, 1340, 32}},
      {"scale 1: right edge", plain, Anchor{3000, 10}, {320, 480, 2704, 22}},
      {"scale 1: above and left of the screen", plain, Anchor{-50, -50}, {320, 480, 0, 0}},
      {"scale 1: below the screen", plain, Anchor{100, 5000}, {320, 480, 0, 1484}},
      {"monitor left of the main one: halves away from zero",
       left,
       Anchor{-1040.5, 0},
       {320, 480, -1201, 12}},
      {"work area narrower than the panel",
       monitor(0, 0, 200, 1000, 10, 0, 200, 1000, 1),
       Anchor{150, 0},
       {200, 480, 10, 12}},
      {"work area lower than the panel",
       monitor(0, 0, 1000, 300, 0, 20, 1000, 300, 1),
       Anchor{500, 500},
       {320, 300, 340, 20}},
      {"fractional scale rounds the size",
       monitor(0, 0, 4000, 3000, 0, 0, 4000, 3000, 1.25),
       Anchor{2000, 0},
       {400, 600, 1800, 15}},
      {"huge anchor saturates through the clamp",
       plain,
       Anchor{1e300, 1e300},
       {320, 480, 2704, 1484}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_panel(c.monitor, c.anchor), c.expected);
  }
}

TEST(PanelPlacement, NotANumberNeverEscapesTheConversions) {
  const auto plain = monitor(0, 0, 3024, 1964, 0, 0, 3024, 1964, 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN anchor fails every comparison of the clamp and becomes 0 in the conversion.
  EXPECT_EQ(place_panel(plain, Anchor{nan, nan}), (Placement{320, 480, 0, 0}));
  EXPECT_EQ(saturate_i32(nan), 0);
  // Values beyond the integer range stop at its ends instead of wrapping, and a negative number
  // becomes 0 in the unsigned conversion.
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_u32(-3), 0u);
  EXPECT_EQ(saturate_u32(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(PanelPlacement, TheMonitorIsTheOneContainingThePointElseTheWindowsElseThePrimary) {
  const std::vector<MonitorArea> monitors = {
      monitor(0, 0, 1920, 1080, 0, 0, 1920, 1080, 1),
      monitor(1920, 0, 2560, 1440, 1920, 0, 2560, 1440, 1),
  };
  // Right edges are exclusive: x 1919.9 still belongs to the first monitor, x 1920 to the second.
  EXPECT_EQ(monitor_containing(monitors, {1919.9, 1079.9}), 0u);
  EXPECT_EQ(monitor_containing(monitors, {1920, 0}), 1u);
  EXPECT_EQ(monitor_containing(monitors, {1000, 1200}), std::nullopt);  // below the first
  EXPECT_EQ(monitor_containing(monitors, {-1, 10}), std::nullopt);
  // The click wins over the window's monitor, index 0 here.
  EXPECT_EQ(choose_monitor(monitors, Anchor{2000, 10}, 0, 0), 1u);
  EXPECT_EQ(choose_monitor(monitors, Anchor{-50, -50}, 1, 0), 1u);
  EXPECT_EQ(choose_monitor(monitors, std::nullopt, std::nullopt, 0), 0u);
  // Index 7 is outside the list of two and there is no primary to fall back on, so the result is
  // empty rather than a bad index.
  EXPECT_EQ(choose_monitor(monitors, std::nullopt, 7, std::nullopt), std::nullopt);
  EXPECT_EQ(choose_monitor({}, Anchor{1, 1}, std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::tray
