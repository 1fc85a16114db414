// A file dragged from another application onto the panel is refused: the drop never
// happens, the page is never replaced by the file, and nothing in the file reaches the
// bridge. The dragging application's own drop target takes the same drag, so the X server
// under test does carry drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// Would change the host's name through the bridge if it ever ran in the panel's view.
constexpr const char* poster =
    "<script>window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify({op:'invoke',"
    "cmd:'update_settings',args:{settings:{device_name:'dropped'}}}))</script>";

bool xdotool(const XServer& x, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Process run(args, environment_with({{"DISPLAY", x.display()}}));
  return run.wait_for(20s) == 0;
}

// The helper's lines so far.
std::vector<std::string> lines_of(const std::filesystem::path& output) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(output));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::filesystem::path& output, const std::string& line) {
  return eventually(
      [&] {
        const auto lines = lines_of(output);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      20s);
}

// The mapped X windows that `xdotool search` finds with `criteria`.
std::vector<std::string> windows(const XServer& x, std::vector<std::string> criteria) {
  quorvel::sys::testing::TempFolder folder;
  const auto out = folder.path() / "windows";
  criteria.insert(criteria.begin(), {"xdotool", "search", "--onlyvisible"});
  Process run(criteria, environment_with({{"DISPLAY", x.display()}}), -1, out);
  run.wait_for(20s);
  return lines_of(out);
}

// Drags from the helper's source to (x, y), pressing and moving as a hand does, and lets go
// once the drag is over one of the windows `over`; the ending line the helper printed
// ("ended" or "failed N").
std::string drag_to(const XServer& x, const std::filesystem::path& output, int left, int top,
                    const std::vector<std::string>& over) {
  const auto begins = [&] {
    const auto lines = lines_of(output);
    return std::count(lines.begin(), lines.end(), "begin");
  };
  const auto before = begins();
  if (!xdotool(x, {"mousemove", "60", "60", "mousedown", "1", "mousemove", "70", "70", "mousemove",
                   "80", "80"}) ||
      !eventually([&] { return begins() > before; }, 20s)) {
    return "no drag began";
  }
  const auto over_one = [&] {
    const auto lines = lines_of(output);
    return std::any_of(over.begin(), over.end(), [&](const std::string& window) {
      return std::find(lines.begin(), lines.end(), "over " + window) != lines.end();
    });
  };
  if (!xdotool(x, {"mousemove", std::to_string(left), std::to_string(top)}) ||
      !eventually(over_one, 20s)) {
    xdotool(x, {"mouseup", "1"});
    return "never over the window";
  }
  if (!xdotool(x, {"mouseup", "1"})) return "no release";
  std::string ending;
  eventually(
      [&] {
        const auto lines = lines_of(output);
        const auto last_begin = std::find(lines.rbegin(), lines.rend(), "begin").base();
        if (std::find(last_begin, lines.end(), "ended") == lines.end()) return false;
        const auto failed = std::find_if(
            last_begin, lines.end(), [](const auto& line) { return line.starts_with("failed "); });
        ending = failed == lines.end() ? "ended" : *failed;
        return true;
      },
      20s);
  return ending.empty() ? "no end" : ending;
}

TEST(Drops, AFileDroppedOnThePanelIsRefusedAndNeverReachesThePageOrTheBridge) {
  quorvel::sys::testing::TempFolder home;
  const auto file = home.path() / "dropped.html";
  quorvel::sys::testing::write_file(file, std::string("<!doctype html>") + poster);
  const std::string uri = "file://" + file.string();
  XServer x(1280, 1024);
  SessionBus bus;
  Quorvel app(x, &bus, home.path());
  ASSERT_TRUE(app.wait_loaded());
  app.request({{"op", "show"}});
  const auto window = app.window();
  const int panel_x = window.value("x", 0) + window.value("width", 0) / 2;
  const int panel_y = window.value("y", 0) + window.value("height", 0) / 2;
  ASSERT_GT(window.value("x", 0), 200) << window << " would cover the dragging application";

  const auto output = home.path() / "drag-source.log";
  Process source({QUORVEL_DRAG_SOURCE, uri},
                 environment_with({{"DISPLAY", x.display()}, {"NO_AT_BRIDGE", "1"}}), -1, output);
  ASSERT_TRUE(has_line(output, "ready")) << read_file(output);

  // The helper's own target takes the file.
  const auto target = windows(x, {"--name", "^drop-target$"});
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(drag_to(x, output, 60, 260, target), "ended") << read_file(output);
  EXPECT_TRUE(has_line(output, "received " + uri)) << read_file(output);

  // The panel refuses it while it is dragged over, so letting go drops nothing.
  const auto panel = windows(x, {"--pid", std::to_string(app.process().pid())});
  ASSERT_FALSE(panel.empty());
  const auto ending = drag_to(x, output, panel_x, panel_y, panel);
  EXPECT_TRUE(ending.starts_with("failed ")) << ending << "\n" << read_file(output);

  // The page is the panel's own, loaded once, with no navigation even asked for; a command
  // from it is answered after anything the file could have posted.
  const auto after = app.window();
  EXPECT_EQ(after["uri"], "quorvel://app/index.html");
  EXPECT_EQ(after["loads"], 1);
  EXPECT_EQ(after["refused"], 0);
  EXPECT_EQ(app.invoke("get_snapshot")["value"]["settings"]["device_name"], "Quorvel");

  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
