/*
 * Runs a real xfce4-panel for a test and finds what its tray draws. The constructor writes the
 * panel's configuration, then starts the settings daemon, then the panel, and returns without
 * waiting for either; ready() polls the bus until the watcher name has an owner. items_box() needs
 * no running panel: it measures a finished screenshot with ImageMagick's convert.
 */
#include "support/tray_host.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace agent_tessel_desktop_lib::testing {

namespace {

using quorvel::sys::testing::read_file;

// The settings daemon's program, as the bus would activate it.
std::string settings_daemon() {
  // The rest of the Exec line becomes the program's path as it stands. It is not split into
  // arguments, since the caller passes it as a single-element command.
  std::istringstream service(read_file("/usr/share/dbus-1/services/org.xfce.Xfconf.service"));
  std::string line;
  while (std::getline(service, line)) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  throw std::runtime_error("no xfconfd: install xfce4-panel");
}

// Builds the xfce4-panel channel as XML. plugin-1 is the tray in both layouts; the separators
// exist only for the centred one.
std::string panel_settings(PanelTheme theme, TrayPlace place) {
  // Expanding separators on both sides hold the tray in the middle of the panel.
  const bool centre = place == TrayPlace::centre;
  // The order of the ids is the order on the panel: 2, 1, 3 puts the tray between the two
  // separators.
  const std::string ids = centre ? R"(<value type="int" value="2"/><value type="int" value="1"/>)"
                                   R"(<value type="int" value="3"/>)"
                                 : R"(<value type="int" value="1"/>)";
  const std::string separators = centre ? R"(
    <property name="plugin-2" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-3" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>)"
                                        : "";
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value=")") +
         (theme == PanelTheme::dark ? "true" : "false") + R"("/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value=")" +
         std::to_string(TrayHost::height) + R"("/>
      <property name="plugin-ids" type="array">)" +
         ids + R"(</property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>)" +
         separators + R"(
  </property>
</channel>
)";
}

}  // namespace

TrayHost::TrayHost(const XServer& x, const SessionBus& bus, const std::filesystem::path& folder,
                   PanelTheme theme, int scale, TrayPlace place)
    : bus_(bus) {
  const auto config = folder / "config";
  // Has to be on disk before the daemon starts, as xfconfd serves the channel from this folder.
  quorvel::sys::testing::write_file(config / "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml",
                                    panel_settings(theme, place));
  // HOME and the XDG folders all lie in the test's folder, so the settings of whoever runs the
  // tests don't shape the panel.
  const auto env = environment_with({{"DISPLAY", x.display()},
                                     {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                     {"HOME", folder.string()},
                                     {"XDG_CONFIG_HOME", config.string()},
                                     {"XDG_CACHE_HOME", (folder / "cache").string()},
                                     {"XDG_DATA_HOME", (folder / "data").string()},
                                     {"SESSION_MANAGER", ""},
                                     {"GDK_SCALE", std::to_string(scale)},
                                     {"NO_AT_BRIDGE", "1"}});
  settings_ = std::make_unique<Process>(std::vector<std::string>{settings_daemon()}, env, -1,
                                        folder / "xfconfd.log");
  // Without this option the panel waits at start for a window manager.
  panel_ = std::make_unique<Process>(std::vector<std::string>{"xfce4-panel", "--disable-wm-check"},
                                     env, -1, folder / "panel.log");
}

// An owned name doesn't mean that the panel is drawn yet; callers still poll their screenshots.
bool TrayHost::ready(std::chrono::milliseconds limit) {
  return quorvel::sys::testing::eventually(
      [&] { return name_has_owner(bus_.address(), "org.kde.StatusNotifierWatcher"); }, limit);
}

std::optional<std::array<int, 4>> TrayHost::items_box(const std::filesystem::path& png,
                                                      int screen_width, int scale) {
  // ImageMagick trims the strip's plain ground (the colour of its corners) away.
  const auto out = png.parent_path() / (png.stem().string() + ".box");
  // Crops the panel's strip, 2560x64 at the top left for a 2560 wide screen at scale 2. "+repage"
  // resets the offsets, so the trimmed box counts from the strip's corner, which is also the
  // screen's.
  Process convert({"convert", png.string(), "-crop",
                   std::to_string(screen_width) + "x" + std::to_string(height * scale) + "+0+0",
                   "+repage", "-fuzz", "4%", "-trim", "-format", "%wx%h%X%Y", "info:"},
                  environment_with({}), -1, out);
  if (convert.wait_for(std::chrono::seconds(20)) != 0) return std::nullopt;
  int w = 0, h = 0, x = 0, y = 0;
  // The output reads like "24x24+4+4": size first, then offset, while the returned array starts
  // with the offset.
  if (std::sscanf(read_file(out).c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return std::nullopt;
  // A box one pixel thin or as wide as the screen is no icon: it means that the trim found nothing
  // or kept the whole strip.
  if (w <= 1 || h <= 1 || w >= screen_width) return std::nullopt;
  return std::array<int, 4>{x, y, w, h};
}

}  // namespace agent_tessel_desktop_lib::testing
