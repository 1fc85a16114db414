/*
 * Picks a monitor and fits the panel into its work area, by arithmetic on physical pixels alone.
 * choose_monitor yields an index, and the caller hands that monitor to place_panel, which computes
 * in doubles and uses the saturate functions to get back to integers.
 */
#include "agent_tessel_desktop_lib/placement.hpp"

#include <cmath>
#include <limits>

namespace agent_tessel_desktop_lib::tray {

// Casting a double that the target type cannot hold is undefined behaviour, so NaN and both limits
// are dealt with before the cast.
std::int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (value >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  if (value >= std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

Placement place_panel(const MonitorArea& monitor, std::optional<Anchor> anchor) {
  const double s = monitor.scale;
  const double X = monitor.work_x, Y = monitor.work_y;
  const double W = monitor.work_width, H = monitor.work_height;
  // fmin gives the other operand when one is not a number.
  const double w = std::fmin(std::round(panel_width * s), W);
  const double h = std::fmin(std::round(panel_height * s), H);
  // Without an anchor the panel ends at the right edge of the work area: with X 0, W 1920 and w
  // 400 the point is 1720, which makes x0 1520.
  const Anchor point = anchor ? *anchor : Anchor{X + W - w / 2, Y};
  const double x0 = point.x - w / 2;
  const double y0 = point.y + anchor_gap * s;
  const double xmax = std::fmax(X + W - w, X);
  const double ymax = std::fmax(Y + H - h, Y);
  // Keeps the panel inside the work area: with xmax 1520, an x0 of 1700 becomes 1520.
  const double x = x0 < X ? X : (x0 > xmax ? xmax : x0);
  const double y = y0 < Y ? Y : (y0 > ymax ? ymax : y0);
  return {saturate_u32(w), saturate_u32(h), saturate_i32(std::round(x)),
          saturate_i32(std::round(y))};
}

std::optional<std::size_t> monitor_containing(std::span<const MonitorArea> monitors, Anchor point) {
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    // As doubles, left + m.width cannot overflow the way an integer sum could.
    const double left = m.x, top = m.y;
    if (point.x >= left && point.x < left + m.width && point.y >= top && point.y < top + m.height) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> choose_monitor(std::span<const MonitorArea> monitors,
                                          std::optional<Anchor> anchor,
                                          std::optional<std::size_t> window_monitor,
                                          std::optional<std::size_t> primary) {
  // Drops an index past the end, such as one for a monitor that is gone, so the next candidate
  // gets its turn.
  const auto known = [&](std::optional<std::size_t> index) {
    return index && *index < monitors.size() ? index : std::nullopt;
  };
  if (anchor) {
    if (auto found = monitor_containing(monitors, *anchor)) return found;
  }
  if (auto found = known(window_monitor)) return found;
  return known(primary);
}

}  // namespace agent_tessel_desktop_lib::tray
