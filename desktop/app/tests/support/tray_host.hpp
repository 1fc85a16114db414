#pragma once
// A real tray host for the application under test: Debian's xfce4-panel, one panel across
// the top of the screen holding only its status tray (a StatusNotifierItem host that owns
// the StatusNotifierWatcher name), with its settings daemon (xfconfd) on the test's bus
// and its configuration in a folder of the test's own.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {

enum class PanelTheme { light, dark };
// Where the panel holds its tray: at its left end, or in its middle.
enum class TrayPlace { left, centre };

class TrayHost {
 public:
  // Panel height in logical pixels.
  static constexpr int height = 32;

  // `scale`: the panel's GDK_SCALE (its height and its clicks' points in logical pixels).
  TrayHost(const XServer& x, const SessionBus& bus, const std::filesystem::path& folder,
           PanelTheme theme, int scale = 1, TrayPlace place = TrayPlace::left);

  // Waits until the panel owns the StatusNotifierWatcher name.
  bool ready(std::chrono::milliseconds limit);
  // The box (x, y, width, height) of what the panel draws beside its plain ground in
  // `png` (the tray's items), or nullopt when the panel shows nothing else.
  static std::optional<std::array<int, 4>> items_box(const std::filesystem::path& png,
                                                     int screen_width, int scale = 1);

 private:
  const SessionBus& bus_;
  std::unique_ptr<Process> settings_;
  std::unique_ptr<Process> panel_;
};

}  // namespace agent_tessel_desktop_lib::testing
