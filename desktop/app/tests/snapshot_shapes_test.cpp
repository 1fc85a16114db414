// Snapshots of the wrong shape pushed into the real window: the panel stays drawn (a page
// that unmounts leaves the borderless window transparent until the application restarts)
// and draws the next good snapshot.
#include <gtest/gtest.h>

#include <iostream>

#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

class SnapshotShapes : public ::testing::TestWithParam<bool> {};

TEST_P(SnapshotShapes, AWronglyShapedSnapshotLeavesThePanelDrawnAndTheNextGoodOneShows) {
  const bool dark = GetParam();
  quorvel::sys::testing::TempFolder home;
  XServer x(1280, 1024);
  SessionBus bus;
  LaunchOptions options;
  if (dark) options.environment = {{"GTK_THEME", "Adwaita:dark"}};
  Quorvel app(x, &bus, home.path(), options);
  ASSERT_TRUE(app.wait_loaded());
  const auto host = wait_for_ready_host(app, 60s);
  ASSERT_TRUE(host.ready) << host.last_snapshot << read_file(app.output());
  const Json good = host.last_snapshot;

  // Each shape threw while the page drew it. Revisions above the host's own, so that its
  // later events do not replace them.
  struct Shape {
    const char* name;
    const char* member;
    Json value;
  };
  const Shape shapes[] = {
      {"agents as a string", "agents", "claude"},
      {"a null agent entry", "agents", Json::array({nullptr})},
      {"a null device entry", "devices", Json::array({nullptr})},
      {"processes as an object", "processes", Json::object({{"p", Json::object()}})},
      {"a device name that is an object", "devices",
       Json::array({Json::object({{"device_id", "d"}, {"name", Json::object()}})})},
  };
  const auto window = app.window();
  const std::array<int, 4> area{window["x"].get<int>(), window["y"].get<int>(),
                                window["width"].get<int>(), window["height"].get<int>()};
  std::uint64_t revision = 1'000'000'000;
  int index = 0;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ++index;
    Json bad = good;
    bad[shape.member] = shape.value;
    bad["revision"] = std::to_string(++revision);
    app.request({{"op", "emit"}, {"name", "tessel-snapshot"}, {"payload", bad}});
    const auto shot = screenshot_folder() / ("snapshot-shape-" + std::to_string(index) +
                                             (dark ? "-dark.png" : "-light.png"));
    // A window that shows nothing (black without a compositor) never settles.
    ASSERT_TRUE(settled_screenshot(app, x, shot)) << "the window shows nothing: " << shot;
    EXPECT_GT(brightness_deviation(shot, area), 0.05) << "the window shows one colour: " << shot;
    EXPECT_EQ(app.eval("return document.querySelector('h1')?.textContent ?? null;"), "Quorvel");

    Json again = good;
    again["agents"][0]["name"] = std::string("good again ") + shape.name;
    again["revision"] = std::to_string(++revision);
    app.request({{"op", "emit"}, {"name", "tessel-snapshot"}, {"payload", again}});
    EXPECT_TRUE(eventually(
        [&] {
          return app.eval(
                     "return [...document.querySelectorAll('.agent-name')].some(n => "
                     "n.textContent === " +
                     Json(again["agents"][0]["name"]).dump() + ");") == true;
        },
        20s))
        << app.eval("return document.querySelector('main')?.innerText ?? null;");
  }
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
}

INSTANTIATE_TEST_SUITE_P(Appearances, SnapshotShapes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
