/*
 * Puts the panel on a monitor, shows it and gives it the focus. show_panel moves the work to the
 * UI thread when called from another one; there the monitors are scaled to physical pixels,
 * tray::choose_monitor picks one and tray::place_panel gives the rectangle. physical_click turns a
 * click into the Anchor that steers both.
 */
#include "agent_tessel_desktop_lib/panel.hpp"

#include <algorithm>
#include <vector>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/placement.hpp"
#include "quorvel/shell/ui_thread.hpp"

namespace agent_tessel_desktop_lib {

namespace {

// Keeps the order of the input, so an index into one list holds for the other. At scale 2 a
// monitor at 1920,0 of 1280x720 becomes 3840,0 of 2560x1440; a negative size becomes 0 before the
// unsigned cast.
std::vector<tray::MonitorArea> physical_monitors(
    const std::vector<quorvel::shell::Monitor>& monitors) {
  std::vector<tray::MonitorArea> areas;
  for (const auto& m : monitors) {
    const int s = m.scale;
    areas.push_back(
        {m.geometry.x * s, m.geometry.y * s,
         static_cast<std::uint32_t>(std::max(0, m.geometry.width * s)),
         static_cast<std::uint32_t>(std::max(0, m.geometry.height * s)), m.workarea.x * s,
         m.workarea.y * s, static_cast<std::uint32_t>(std::max(0, m.workarea.width * s)),
         static_cast<std::uint32_t>(std::max(0, m.workarea.height * s)), static_cast<double>(s)});
  }
  return areas;
}

void show_on_ui(App& app, std::optional<Anchor> anchor) {
  auto* panel = app.window(config::main_window);
  if (!panel) return;
  // Activation policies are a macOS matter; nothing to switch here.
  const auto monitors = panel->monitors();
  std::optional<std::size_t> primary;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) primary = i;
  }
  const auto areas = physical_monitors(monitors);
  // Without a chosen monitor the panel is still shown, just not moved or resized.
  if (const auto chosen = tray::choose_monitor(areas, anchor, panel->window_monitor(), primary)) {
    const auto placement = tray::place_panel(areas[*chosen], anchor);
    panel->resize_physical(placement.width, placement.height);
    panel->move_physical(placement.x, placement.y);
  }
  panel->show();
  panel->focus();
}

}  // namespace

Anchor physical_click(const quorvel::shell::WebWindow& panel, int x, int y) {
  const auto monitors = panel.monitors();
  int scale = monitors.empty() ? 1 : std::max(1, monitors.front().scale);
  for (const auto& m : monitors) {
    const auto& g = m.geometry;
    // Right and bottom edges are exclusive, so a point on a shared border matches one monitor. A
    // click outside them all keeps the first monitor's scale.
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) {
      scale = std::max(1, m.scale);
      break;
    }
  }
  return Anchor{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
}

void show_panel(App& app, std::optional<Anchor> anchor) {
  if (quorvel::shell::on_ui_thread()) return show_on_ui(app, anchor);
  // The posted call holds app by reference, so app must still exist when it runs.
  quorvel::shell::post_to_ui([&app, anchor] { show_on_ui(app, anchor); });
}

}  // namespace agent_tessel_desktop_lib
