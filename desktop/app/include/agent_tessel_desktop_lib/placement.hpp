#pragma once
// Where the panel goes: the monitor for a point and the panel's physical size and place
// in that monitor's work area. Pure arithmetic on physical pixels, 64-bit floating point.

#include <cstdint>
#include <optional>
#include <span>

#include "agent_tessel_desktop_lib/app.hpp"

namespace agent_tessel_desktop_lib::tray {

inline constexpr double panel_width = 320;   // logical pixels
inline constexpr double panel_height = 480;  // logical pixels
inline constexpr double anchor_gap = 12;     // logical pixels between anchor and panel

// A monitor as the placement sees it, in physical pixels.
struct MonitorArea {
  std::int32_t x = 0, y = 0;  // the monitor's bounds, for "contains the point"
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;  // its work area
  std::uint32_t work_width = 0, work_height = 0;
  double scale = 1;  // greater than zero
};

struct Placement {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  bool operator==(const Placement&) const = default;
};

// The panel's physical size and position on `monitor`: 320×480 logical, no larger than the
// work area, centred under `anchor` 12 logical pixels below it (without one: flush with the
// work area's right edge and 12 below its top), clamped into the work area; halves round
// away from zero, conversions saturate.
Placement place_panel(const MonitorArea& monitor, std::optional<Anchor> anchor);

// The monitor whose bounds contain `point` (left and top edges inside, right and bottom
// outside); nothing when none does. GDK's own query answers the nearest monitor instead.
std::optional<std::size_t> monitor_containing(std::span<const MonitorArea> monitors, Anchor point);

// The monitor to place on: the one containing the anchor, else the window's, else the
// primary; nothing when none is known.
std::optional<std::size_t> choose_monitor(std::span<const MonitorArea> monitors,
                                          std::optional<Anchor> anchor,
                                          std::optional<std::size_t> window_monitor,
                                          std::optional<std::size_t> primary);

// Double to integer as the placement converts: NaN gives 0, out of range saturates.
std::int32_t saturate_i32(double value);
std::uint32_t saturate_u32(double value);

}  // namespace agent_tessel_desktop_lib::tray
