// The tray icon inside a real tray host (xfce4-panel's status tray) on a light and on a
// dark panel: it registers, reads against the panel's ground, opens the panel under a left
// click and shows its menu on a right click.
#include <gtest/gtest.h>

#include <iostream>

#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"
#include "support/tray_host.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

constexpr int screen_width = 1280;

bool xdotool(const XServer& x, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  Process run(arguments, environment_with({{"DISPLAY", x.display()}}));
  return run.wait_for(20s) == 0;
}

class TrayHostTest : public ::testing::TestWithParam<PanelTheme> {
 protected:
  std::string theme() const { return GetParam() == PanelTheme::dark ? "dark" : "light"; }
  std::filesystem::path shot(const std::string& what) const {
    return screenshot_folder() / ("tray-host-" + theme() + "-" + what + ".png");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "the panel's output:\n"
                << read_file(home_.path() / "panel/panel.log") << "\nthe application's:\n"
                << (output_.empty() ? "" : read_file(output_));
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{screen_width, 800};
  SessionBus bus_;
  std::filesystem::path output_;
};

TEST_P(TrayHostTest, TheIconReadsOnThePanelOpensThePanelUnderTheClickAndShowsItsMenu) {
  TrayHost host(x_, bus_, home_.path() / "panel", GetParam());
  ASSERT_TRUE(host.ready(30s));
  const auto empty = shot("empty");
  ASSERT_TRUE(eventually([&] { return x_.screenshot(empty); }, 20s));
  const auto ground = mean_brightness(empty, {0, 0, screen_width, TrayHost::height});

  Quorvel app(x_, &bus_, home_.path() / "app", with_arguments({"--background"}));
  output_ = app.output();
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_TRUE(eventually([&] { return app.request({{"op", "tray"}})["ok"] == "registered"; }, 30s));

  // The icon is drawn in the tray, and stands out from the panel's ground: part of it
  // far from the ground's brightness.
  const auto with_icon = shot("icon");
  std::optional<std::array<int, 4>> icon;
  ASSERT_TRUE(eventually(
      [&] {
        return x_.screenshot(with_icon) &&
               (icon = TrayHost::items_box(with_icon, screen_width)).has_value();
      },
      30s));
  const auto [ix, iy, iw, ih] = *icon;
  const double spread = brightness_deviation(with_icon, *icon);
  const double contrast = std::abs(mean_brightness(with_icon, *icon) - ground);
  std::cout << theme() << " panel: ground " << ground << ", icon at " << ix << "," << iy << " "
            << iw << "x" << ih << ", spread " << spread << ", contrast " << contrast << "\n";
  EXPECT_GT(spread, 0.3) << "the icon does not stand out on the " << theme() << " panel";

  // A left click opens the panel under the click.
  const int cx = ix + iw / 2, cy = iy + ih / 2;
  ASSERT_TRUE(xdotool(x_, {"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}));
  ASSERT_TRUE(eventually([&] { return app.window()["visible"] == true; }, 20s)) << app.window();
  const auto window = app.window();
  EXPECT_EQ(window["x"], std::max(0, cx - 160)) << window;
  EXPECT_EQ(window["y"], cy + 12) << window;
  EXPECT_TRUE(settled_screenshot(app, x_, shot("panel")));

  // A right click shows the menu there, and its first entry opens the panel.
  app.request({{"op", "hide"}});
  ASSERT_TRUE(eventually([&] { return app.window()["visible"] == false; }, 10s));
  const auto before = shot("before-menu");
  ASSERT_TRUE(x_.screenshot(before));
  const std::array<int, 4> below{std::max(0, cx - 100), TrayHost::height, 200, 120};
  ASSERT_TRUE(xdotool(x_, {"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"}));
  const auto menu = shot("menu");
  EXPECT_TRUE(eventually(
      [&] {
        return x_.screenshot(menu) && brightness_deviation(menu, below) > 0.05 &&
               std::abs(mean_brightness(menu, below) - mean_brightness(before, below)) > 0.05;
      },
      20s));
  ASSERT_TRUE(xdotool(x_, {"key", "Down", "Return"}));
  EXPECT_TRUE(eventually([&] { return app.window()["visible"] == true; }, 20s)) << app.window();
}

// xfce4-panel at scale 2 sends the click's point in logical pixels, as every tray host does:
// the panel still opens under the click, in physical pixels.
TEST(TrayHostAtScaleTwo, ThePanelOpensUnderTheClick) {
  constexpr int width = 2560;
  quorvel::sys::testing::TempFolder home;
  XServer x(width, 1600);
  SessionBus bus;
  // The tray in the middle: a point taken at half its value would land far to its left.
  TrayHost host(x, bus, home.path() / "panel", PanelTheme::light, 2, TrayPlace::centre);
  ASSERT_TRUE(host.ready(30s));
  LaunchOptions options = with_arguments({"--background"});
  options.environment["GDK_SCALE"] = "2";
  Quorvel app(x, &bus, home.path() / "app", options);
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_TRUE(eventually([&] { return app.request({{"op", "tray"}})["ok"] == "registered"; }, 30s));
  const auto with_icon = screenshot_folder() / "tray-host-scale-2-icon.png";
  std::optional<std::array<int, 4>> icon;
  ASSERT_TRUE(eventually(
      [&] {
        return x.screenshot(with_icon) &&
               (icon = TrayHost::items_box(with_icon, width, 2)).has_value();
      },
      30s))
      << "the icon never showed in the tray";
  const auto [ix, iy, iw, ih] = *icon;
  const int cx = ix + iw / 2, cy = iy + ih / 2;
  ASSERT_GT(cx, width / 4) << "the tray is not in the middle of the panel";
  ASSERT_TRUE(xdotool(x, {"mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}));
  ASSERT_TRUE(eventually([&] { return app.window()["visible"] == true; }, 20s)) << app.window();
  const auto window = app.window();
  // The host's logical point loses at most one physical pixel to its rounding.
  EXPECT_NEAR(window["x"].get<int>(), std::max(0, cx - 320), 2) << window;
  EXPECT_NEAR(window["y"].get<int>(), cy + 24, 2) << window;
  EXPECT_EQ(window["width"], 640) << window;
  EXPECT_TRUE(settled_screenshot(app, x, screenshot_folder() / "tray-host-scale-2-panel.png"));
}

INSTANTIATE_TEST_SUITE_P(Themes, TrayHostTest,
                         ::testing::Values(PanelTheme::light, PanelTheme::dark),
                         [](const auto& info) {
                           return info.param == PanelTheme::dark ? "Dark" : "Light";
                         });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
