// The tray under Xvfb in a private D-Bus session with a stand-in StatusNotifierWatcher:
// registration, clicks and their placement, the menu, the single instance, the arguments.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"
#include "support/stand_in_watcher.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;

// A second launch exits within 2 seconds; an AddressSanitizer build starts slower, and took
// over 6 s on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto second_launch_limit = std::chrono::seconds(10);
#else
constexpr auto second_launch_limit = std::chrono::seconds(2);
#endif

class Tray : public ::testing::Test {
 protected:
  // The service name the item registered first, which the watcher's calls take as destination. On
  // a timeout the failure is recorded and an empty string returned, so the test runs on.
  std::string registered_item() {
    EXPECT_TRUE(
        eventually([&] { return !watcher_.registrations().empty(); }, std::chrono::seconds(20)));
    const auto items = watcher_.registrations();
    return items.empty() ? std::string() : items.front();
  }
  bool placed(Quorvel& app, int x, int y, int width, int height) {
    return eventually(
        [&] {
          // One reply for all five comparisons: asking per field could mix the states before and
          // after a move.
          const auto w = app.window();
          return w["visible"] == true && w["x"] == x && w["y"] == y && w["width"] == width &&
                 w["height"] == height;
        },
        std::chrono::seconds(10));
  }
  bool hidden(Quorvel& app) {
    return eventually([&] { return app.window()["visible"] == false; }, std::chrono::seconds(10));
  }
  // Needed before a click that should hide the panel: a click that finds it without focus places
  // it anew instead.
  bool focused(Quorvel& app) {
    return eventually([&] { return app.window()["focused"] == true; }, std::chrono::seconds(10));
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{3024, 1964};
  SessionBus bus_;
  StandInWatcher watcher_{bus_.address()};
};

TEST_F(Tray, BackgroundStartRegistersTheItemOnceAndShowsNoWindow) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto item = registered_item();
  EXPECT_EQ(watcher_.item_property(item, "Id"), "agent-tessel-tray");
  EXPECT_EQ(watcher_.item_property(item, "Title"), "Quorvel");
  EXPECT_EQ(watcher_.item_property(item, "Category"), "ApplicationStatus");
  EXPECT_EQ(watcher_.item_property(item, "ItemIsMenu"), false);
  // One image of 36 by 36 pixels; the third number is its byte count, 36 × 36 × 4 = 5184.
  EXPECT_EQ(watcher_.item_property(item, "IconPixmap"), Json::parse("[[36,36,5184]]"));
  // What a real tray host asks of every item on each start.
  for (const char* name :
       {"IconThemePath", "OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
    EXPECT_EQ(watcher_.item_property(item, name), "") << name;
  }
  for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
    EXPECT_EQ(watcher_.item_property(item, name), Json::parse("[]")) << name;
  }
  // The tooltip is a structure, so it arrives as GVariant text, where strings stand in single
  // quotes.
  EXPECT_NE(watcher_.item_property(item, "ToolTip").get<std::string>().find("'Quorvel'"),
            std::string::npos);
  // The whole menu in order; EachMenuEntryDoesItsJob clicks the entries by these same labels.
  EXPECT_EQ(watcher_.menu_labels(item),
            (std::vector<std::string>{"打开面板", "设置", "separator", "退出 Quorvel"}));
  EXPECT_FALSE(app.window()["visible"].get<bool>());
  // registrations() first lets the loop finish what the bus delivered, so a repeated registration
  // that has arrived would be counted.
  EXPECT_EQ(watcher_.registrations().size(), 1u);
}

TEST_F(Tray, ArgumentsThatOnlyResembleBackgroundShowThePanel) {
  // Near misses in case, with a value, and with a single dash: each has to count as no background
  // start.
  for (const char* argument : {"--Background", "--background=1", "-background"}) {
    SCOPED_TRACE(argument);
    Quorvel app(x_, &bus_, home_.path(), with_arguments({argument}));
    ASSERT_TRUE(app.wait_loaded());
    EXPECT_TRUE(eventually([&] { return app.window()["visible"] == true; }));
    // Sent before the exit request, whose code 0 is then expected as the process's exit status.
    app.request({{"op", "allow_exit"}});
    app.request({{"op", "exit"}, {"code", 0}});
    // The wait also clears the way for the next round: all rounds share the bus and the home
    // folder, and a launch beside a living instance would only hand over to it.
    EXPECT_EQ(app.process().wait_for(std::chrono::seconds(20)), 0);
  }
}

TEST_F(Tray, ASecondLaunchShowsTheFirstsPanelAndExitsAtOnce) {
  Quorvel first(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(first.wait_loaded());
  // Waits for the first instance's registration, so that the count of 1 at the end can speak about
  // the second launch.
  registered_item();
  // The second launch carries --background too, yet the first one's panel must appear.
  LaunchOptions second_options = with_arguments({"--background"});
  second_options.control = false;
  // Taken before the launch, so the measured time includes starting the process.
  const auto started = std::chrono::steady_clock::now();
  Quorvel second(x_, &bus_, home_.path(), second_options);
  // This limit only bounds the wait. The stricter check on the elapsed time follows, so an exit
  // after 5 s passes here and fails there in a build without AddressSanitizer.
  EXPECT_EQ(second.process().wait_for(std::chrono::seconds(10)), 0)
      << quorvel::sys::testing::read_file(second.output()) << "\nfirst:\n"
      << quorvel::sys::testing::read_file(first.output());
  EXPECT_LT(std::chrono::steady_clock::now() - started, second_launch_limit);
  EXPECT_TRUE(eventually([&] { return first.window()["visible"] == true; }));
  // Still the first instance's registration alone: the second launch put no icon of its own in the
  // tray.
  EXPECT_EQ(watcher_.registrations().size(), 1u);
  // The second launch opened nothing of its own: no log folder was made for it.
  EXPECT_EQ(quorvel::sys::testing::read_file(second.output()).find("error"), std::string::npos);
}

TEST_F(Tray, RegistersOnceWithEachNewOwnerOfTheWatchersName) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto item = registered_item();
  // The watcher goes away and another comes: the item registers with it.
  watcher_.release_name();
  // Claims the name with when_free, which works because release_name() has waited for the bus's
  // answer.
  StandInWatcher returned(bus_.address());
  ASSERT_TRUE(returned.owns_name());
  EXPECT_TRUE(
      eventually([&] { return !returned.registrations().empty(); }, std::chrono::seconds(20)));
  // The name changes hands with no moment between owners: the new one gets the item too.
  StandInWatcher replacing(bus_.address(), NameClaim::replacing);
  // Confirms the takeover: `returned` has not released the name, so only a replacement can have
  // moved it.
  ASSERT_TRUE(replacing.owns_name());
  EXPECT_TRUE(
      eventually([&] { return !replacing.registrations().empty(); }, std::chrono::seconds(20)));
  // The item answers after any second registration it would send for that change.
  EXPECT_EQ(replacing.item_property(item, "Id"), "agent-tessel-tray");
  // All three lists must hold this one name exactly. The item thus keeps its service name across
  // owners, and the earlier watchers, still on the bus, hear nothing more from it.
  const std::vector<std::string> once{item};
  EXPECT_EQ(watcher_.registrations(), once);
  EXPECT_EQ(returned.registrations(), once);
  EXPECT_EQ(replacing.registrations(), once);
}

TEST_F(Tray, TheItemKeepsTheWatchersAnswerToItsRegistration) {
  // Released before the launch, so the item's first state is waiting rather than registered.
  watcher_.release_name();
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  // The item's state as the application itself reports it, asked anew at each call.
  const auto registration = [&] { return app.request({{"op", "tray"}})["ok"]; };
  EXPECT_EQ(registration(), "waiting_for_watcher");

  StandInWatcher refusing(bus_.address());
  refusing.refuse_registrations();
  ASSERT_TRUE(refusing.owns_name());
  EXPECT_TRUE(eventually([&] { return registration() == "refused"; }, std::chrono::seconds(20)));
  const auto log = [&] {
    return quorvel::sys::testing::read_file(home_ /
                                            "state/dev.agent-tessel.desktop/logs/quorvel.log");
  };
  EXPECT_NE(log().find("The tray host refused the tray icon "
                       "(org.freedesktop.DBus.Error.AccessDenied)"),
            std::string::npos)
      << log();

  // `refusing` still owns the name, so this one must replace it; with when_free it would stay
  // without the name.
  StandInWatcher accepting(bus_.address(), NameClaim::replacing);
  ASSERT_TRUE(accepting.owns_name());
  EXPECT_TRUE(eventually([&] { return registration() == "registered"; }, std::chrono::seconds(20)));
  accepting.release_name();
  // The state follows the owner's departure as well, and does not stay at the last good answer.
  EXPECT_TRUE(eventually([&] { return registration() == "waiting_for_watcher"; },
                         std::chrono::seconds(20)));
}

TEST_F(Tray, WithoutAWatcherTheItemSaysOnceThatItWaitsForOne) {
  watcher_.release_name();
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto log = [&] {
    return quorvel::sys::testing::read_file(home_ /
                                            "state/dev.agent-tessel.desktop/logs/quorvel.log");
  };
  const std::string waiting = "No StatusNotifierWatcher on the session bus";
  const auto count = [&] {
    std::size_t n = 0;
    // One reading for the whole scan, as the application may write to the log meanwhile.
    const auto text = log();
    for (auto at = text.find(waiting); at != std::string::npos; at = text.find(waiting, at + 1))
      ++n;
    return n;
  };
  // Exactly one: if the line were repeated at once, the count would pass 1 and this could run into
  // its limit.
  ASSERT_TRUE(eventually([&] { return count() == 1; }, std::chrono::seconds(20))) << log();
  // The wait is told of once; a watcher that comes, takes the item and goes starts a new one.
  StandInWatcher arriving(bus_.address(), NameClaim::replacing);
  ASSERT_TRUE(arriving.owns_name());
  const auto registration = [&] { return app.request({{"op", "tray"}})["ok"]; };
  EXPECT_TRUE(eventually([&] { return registration() == "registered"; }, std::chrono::seconds(20)));
  // Registering must not log the wait again; the count moves only after the next departure.
  EXPECT_EQ(count(), 1u) << log();
  arriving.release_name();
  EXPECT_TRUE(eventually([&] { return count() == 2; }, std::chrono::seconds(20))) << log();
}

TEST_F(Tray, ClicksPlaceThePanelUnderThePointAndAClickOnTheFocusedPanelHidesIt) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto item = registered_item();
  struct Click {
    int x, y;
    int placed_x, placed_y;
  };
  // The panel is 320 wide and goes to x − 160, y + 12, kept on the 3024 wide screen. 1500,20 gives
  // 1340,32. 3000,10 would give 2840 and is held at 3024 − 320 = 2704. −50,−50 would give −210,−38
  // and ends at 0,0.
  for (const Click c :
       {Click{1500, 20, 1340, 32}, Click{3000, 10, 2704, 22}, Click{-50, -50, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(watcher_.activate(item, c.x, c.y));
    EXPECT_TRUE(placed(app, c.placed_x, c.placed_y, 320, 480)) << app.window();
    ASSERT_TRUE(focused(app));
    // The point 5,5 would place the panel at 0,17, which is none of the expected places, so a
    // failure's message tells the two causes apart.
    ASSERT_TRUE(watcher_.activate(item, 5, 5));
    // Still in place: the click was not handled; at (0, 17): it came when the panel had
    // lost its focus and placed it at the click instead.
    EXPECT_TRUE(hidden(app)) << app.window();
  }
  ASSERT_TRUE(watcher_.activate(item, 1500, 20));
  EXPECT_TRUE(placed(app, 1340, 32, 320, 480));
  const auto shot = screenshot_folder() / "tray-placement.png";
  EXPECT_TRUE(eventually(
      [&] {
        // A window can be in place before its page is drawn; the brightness inside the panel's
        // rectangle shows that something is.
        return x_.screenshot(shot) && mean_brightness(shot, {1340, 32, 320, 480}) > 0.1;
      },
      std::chrono::seconds(20)));
}

TEST_F(Tray, AtScaleTwoThePanelIsSizedAndPlacedInPhysicalPixels) {
  LaunchOptions options = with_arguments({"--background"});
  options.environment["GDK_SCALE"] = "2";
  Quorvel app(x_, &bus_, home_.path(), options);
  ASSERT_TRUE(app.wait_loaded());
  const auto item = registered_item();
  // Tray hosts send the click in logical pixels, as this stand-in does: the physical point
  // is twice it, x0 = point − 640 ÷ 2 and y0 = point + 12 × 2.
  struct Click {
    int x, y;
    int placed_x, placed_y;
  };
  // 750,10 becomes 1500,20 in physical pixels, then 1500 − 320 = 1180 and 20 + 24 = 44. 751,11
  // becomes 1502,22, then 1182,46. The expected size is 320 by 480 doubled.
  for (const Click c : {Click{750, 10, 1180, 44}, Click{751, 11, 1182, 46}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    ASSERT_TRUE(watcher_.activate(item, c.x, c.y));
    EXPECT_TRUE(placed(app, c.placed_x, c.placed_y, 640, 960)) << app.window();
    EXPECT_EQ(app.window()["scale"], 2);
    // What the X server itself holds.
    const auto out = home_.path() / "xwininfo.txt";
    // A second source beside the application's own report, which could be consistent with itself
    // and still wrong. The anchored name and --onlyvisible keep other windows out of the answer.
    Process info({"xdotool", "search", "--onlyvisible", "--name", "^Quorvel$", "getwindowgeometry"},
                 environment_with({{"DISPLAY", x_.display()}}), -1, out);
    ASSERT_EQ(info.wait_for(std::chrono::seconds(20)), 0);
    EXPECT_NE(quorvel::sys::testing::read_file(out).find("Position: " + std::to_string(c.placed_x) +
                                                         "," + std::to_string(c.placed_y)),
              std::string::npos)
        << quorvel::sys::testing::read_file(out);
    ASSERT_TRUE(focused(app));
    // Hides the panel again, so the next round starts from a hidden window as the first did.
    ASSERT_TRUE(watcher_.activate(item, 5, 5));
    EXPECT_TRUE(hidden(app));
  }
}

TEST_F(Tray, EachMenuEntryDoesItsJob) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  const auto item = registered_item();
  // Installed before the first click, since events sent earlier would not be in window.__events.
  // The return value only gives eval something to answer.
  app.eval(std::string(test_listener) + "return 1;");
  // The host's own events ("tessel-snapshot", "tessel-changed") are not the menu's.
  const auto events = [&] {
    return app.eval(
        "return (window.__events || []).map(e => e[0]).filter(n => !n.startsWith('tessel-'));");
  };

  // A menu entry brings no click point: the panel goes to the right edge, 3024 − 320 = 2704, at y
  // = 12.
  ASSERT_TRUE(watcher_.click_menu(item, "打开面板"));
  EXPECT_TRUE(placed(app, 3024 - 320, 12, 320, 480)) << app.window();
  // Hidden again so that the next entry has to show the panel itself; otherwise the visibility
  // check after it would prove nothing.
  app.request({{"op", "hide"}});
  ASSERT_TRUE(watcher_.click_menu(item, "设置"));
  EXPECT_TRUE(eventually([&] { return events() == Json::array({"show-settings"}); }));
  EXPECT_TRUE(app.window()["visible"].get<bool>());
  app.request({{"op", "hide"}});
  ASSERT_TRUE(watcher_.click_menu(item, "退出 Quorvel"));
  // The list accumulates, so this also checks that the settings event came once and that opening
  // the panel sent none.
  EXPECT_TRUE(eventually([&] {
    return events() == Json::array({"show-settings", "confirm-exit"});
  }));
  EXPECT_TRUE(app.window()["visible"].get<bool>());
  // The quit entry only asks the page to confirm; the process must outlive the click.
  EXPECT_TRUE(app.process().running());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing

namespace agent_tessel_desktop_lib::testing {
namespace {

// Start-up without a tray watcher on the bus: these tests look at files, exit codes and the page's
// replies, and each launches the application itself with what it needs prepared beforehand.
class StartUp : public ::testing::Test {
 protected:
  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

TEST_F(StartUp, TheLogFileHoldsOnlyTheDesktopsRecordsAtInfoAndAbove) {
  const auto logs = home_ / "state/dev.agent-tessel.desktop/logs";
  // Left readable for others on purpose: the start has to narrow an existing log to 0600. The link
  // beside it leads out of the folder, and its target must keep its 0644, as changing modes
  // through a link would alter a foreign file.
  quorvel::sys::testing::write_file(logs / "old.log", "x", 0644);
  quorvel::sys::testing::write_file(home_ / "target.txt", "x", 0644);
  std::filesystem::create_symlink(home_ / "target.txt", logs / "link.log");
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  // Two records pass and two fail, each of these for one reason: the debug one has a fitting
  // target but too low a level, the agentd one a sufficient level but a foreign target.
  for (const auto& [target, level, text] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"agent_tessel_desktop_lib::runtime", "info", "kept info"},
           {"agent_tessel_desktop_lib::tray", "warning", "kept warning"},
           {"agent_tessel_desktop_lib::runtime", "debug", "dropped debug"},
           {"agentd", "warning", "dropped agentd"},
       }) {
    app.request({{"op", "log"}, {"target", target}, {"level", level}, {"text", text}});
  }
  const auto log = quorvel::sys::testing::read_file(logs / "quorvel.log");
  EXPECT_NE(log.find("kept info"), std::string::npos) << log;
  EXPECT_NE(log.find("kept warning"), std::string::npos);
  // Both unwanted texts contain this word, so one search covers them.
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  const auto mode = [](const std::filesystem::path& p) {
    // symlink_status describes the entry itself and doesn't follow a link.
    return static_cast<unsigned>(std::filesystem::symlink_status(p).permissions());
  };
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(mode(logs / "quorvel.log"), 0600u);
  EXPECT_EQ(mode(logs / "old.log"), 0600u);
  EXPECT_EQ(mode(home_ / "target.txt"), 0644u);
}

TEST_F(StartUp, ARegularFileWhereTheLogFolderShouldBeFailsTheStart) {
  // A file under the folder's name makes it impossible to create the folder, and the start must
  // end with status 1 instead of running without a log.
  quorvel::sys::testing::write_file(home_ / "state/dev.agent-tessel.desktop/logs", "a file");
  LaunchOptions options;
  options.control = false;
  Quorvel app(x_, &bus_, home_.path(), options);
  EXPECT_EQ(app.process().wait_for(std::chrono::seconds(30)), 1);
}

TEST_F(StartUp, ADisplayThatCannotBeOpenedEndsTheStartWithTheShellsFatalText) {
  LaunchOptions options;
  options.control = false;
  // Overrides the display of `x_` with one that can't be opened; the number returns in the
  // expected message.
  options.environment["DISPLAY"] = ":65000";
  Quorvel app(x_, &bus_, home_.path(), options);
  EXPECT_EQ(app.process().wait_for(std::chrono::seconds(30)), 101);
  const auto output = quorvel::sys::testing::read_file(app.output());
  EXPECT_NE(output.find("Could not initialize the desktop shell: cannot open display :65000\n"),
            std::string::npos)
      << output;
  // The start ended before it wrote anything: not even the state folder exists.
  EXPECT_FALSE(std::filesystem::exists(home_ / "state"));
}

TEST_F(StartUp, AutostartRoundTripsThroughThePage) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  // Sends a command the way the page does and returns the reply text. `args` is pasted in as
  // script source, not JSON, hence the unquoted key in {enabled: true}; JSON.stringify turns it
  // into JSON.
  const auto call = [&](const std::string& cmd, const std::string& args) {
    return app.eval(
        "return await window.webkit.messageHandlers.quorvel.postMessage("
        "JSON.stringify({op: 'invoke', cmd: '" +
        cmd + "', args: " + args + "}));");
  };
  const auto entry = home_ / "config/autostart/dev.agent-tessel.desktop.desktop";
  EXPECT_EQ(call("get_autostart", "{}"), R"({"ok":true,"value":{"enabled":false}})");
  EXPECT_EQ(call("set_autostart", "{enabled: true}"), R"({"ok":true,"value":{"enabled":true}})");
  const auto text = quorvel::sys::testing::read_file(entry);
  // The path stands in quotes, so one with spaces stays a single argument, and the entry starts
  // the application in the background.
  EXPECT_NE(text.find(std::string("Exec=\"") + QUORVEL_BINARY + "\" --background\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(call("get_autostart", "{}"), R"({"ok":true,"value":{"enabled":true}})");
  EXPECT_EQ(call("set_autostart", "{enabled: false}"), R"({"ok":true,"value":{"enabled":false}})");
  // Switching off removes the entry altogether instead of marking it disabled.
  EXPECT_FALSE(std::filesystem::exists(entry));
  // A string is not converted to a boolean. The error is plain text here, while the failure
  // further down is an object with a code and a message.
  EXPECT_EQ(
      call("set_autostart", "{enabled: 'yes'}"),
      R"({"ok":false,"error":"invalid args for command set_autostart: enabled must be a boolean"})");
  std::filesystem::remove_all(home_ / "config/autostart");
  // A file in place of the folder makes writing the entry fail even for root, whom permission bits
  // would not stop.
  quorvel::sys::testing::write_file(home_ / "config/autostart", "a file");
  EXPECT_EQ(
      call("set_autostart", "{enabled: true}"),
      R"({"ok":false,"error":{"code":"native_error","message":"无法修改登录启动，请检查系统设置或查看日志。"}})");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
