// The real application under faults, each in a private X server and D-Bus session with an
// unlocked throw-away keyring: its data folder on a read-only or a full file system (a mount
// namespace of the test's own, so nothing outside it sees the mount), and SIGKILL during a
// pairing and during an agent's run, each followed by a start on the same folders.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

constexpr const char* storage_error =
    "Local metadata storage is unavailable. Check the application data directory.";
// Echoes its input; ends on SIGTERM.
constexpr const char* echo_agent = "echo ready\nwhile read line; do echo \"echo:$line\"; done\n";

// `sh -c` text with its arguments quoted.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Faults : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return home_.path() / "data/dev.agent-tessel.desktop"; }
  std::filesystem::path store() const { return data() / "host.sqlite3"; }

  LaunchOptions options(std::vector<std::string> wrapper = {}) {
    LaunchOptions out;
    out.environment = with_fake_codex(home_.path() / "bin", echo_agent);
    out.wrapper = std::move(wrapper);
    return out;
  }
  std::unique_ptr<Quorvel> launch(LaunchOptions launch_options) {
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), std::move(launch_options));
    outputs_.push_back(app->output());
    EXPECT_TRUE(app->wait_loaded()) << read_file(app->output());
    // The panel on the screen, as after a click on the tray icon.
    app->request({{"op", "show"}});
    EXPECT_TRUE(eventually([&] { return app->window()["visible"] == true; }, 10s));
    return app;
  }
  bool ready(Quorvel& app) {
    return eventually(
        [&] {
          return app.invoke("get_snapshot")["value"]["status"]["network"]["state"] == "ready";
        },
        60s);
  }
  void exit_cleanly(Quorvel& app) {
    app.request({{"op", "allow_exit"}});
    app.request({{"op", "exit"}, {"code", 0}});
    EXPECT_EQ(app.process().wait_for(30s), 0) << read_file(app.output());
  }
  // What SQLite itself says of the store.
  std::string integrity() {
    const auto out = home_.path() / "integrity.txt";
    run_to_end({"sqlite3", "-readonly", store().string(), "PRAGMA integrity_check;"}, out);
    return read_file(out);
  }
  // The page's visible text.
  std::string page_text(Quorvel& app) {
    const auto text = app.eval("return document.body.innerText;");
    return text.is_string() ? text.get<std::string>() : text.dump();
  }
  // A first run that leaves a store behind with a setting of its own, exited cleanly.
  void first_run() {
    auto app = launch(options());
    ASSERT_TRUE(ready(*app));
    ASSERT_EQ(app->invoke("update_settings", {{"settings", {{"device_name", "桌面"}}}})["ok"],
              true);
    exit_cleanly(*app);
    ASSERT_EQ(integrity(), "ok\n");
  }
  // A later start on the same folders, with nothing in the way: the store as the first run
  // left it.
  void expect_a_clean_start(const std::string& device_name = "桌面") {
    auto app = launch(options());
    ASSERT_TRUE(ready(*app)) << read_file(app->output());
    const auto snapshot = app->invoke("get_snapshot")["value"];
    EXPECT_EQ(snapshot["settings"]["device_name"], device_name);
    EXPECT_EQ(snapshot["status"]["running"], true);
    exit_cleanly(*app);
    EXPECT_EQ(integrity(), "ok\n");
  }
  // A screenshot once the panel has been painted (a shown window is black until then).
  void screenshot(Quorvel& app, const std::string& name) {
    const auto path = screenshot_folder() / (name + ".png");
    const auto window = app.window();
    const std::array<int, 4> area{window.value("x", 0), window.value("y", 0),
                                  window.value("width", 320), window.value("height", 480)};
    EXPECT_TRUE(
        eventually([&] { return x_.screenshot(path) && mean_brightness(path, area) > 0.3; }, 20s))
        << name;
  }
  // The windows mapped on the screen, one "id name" line each.
  std::string viewable_windows() {
    const auto out = home_.path() / "windows.txt";
    run_to_end({"sh", "-c",
                "export DISPLAY=" + x_.display() +
                    "; for w in $(xdotool search --onlyvisible --name '.*'); do echo \"$w "
                    "$(xdotool getwindowname $w)\"; done"},
               out);
    return read_file(out);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& output : outputs_) std::cerr << output << ":\n" << read_file(output) << "\n";
    std::cerr << "log:\n"
              << read_file(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::vector<std::filesystem::path> outputs_;
};

TEST_F(Faults, AReadOnlyDataFolderIsAClearErrorInThePanelAndLeavesTheStoreAsItWas) {
  first_run();
  const auto before = read_file(store());
  // The data folder bound read-only over itself, for this start only.
  auto app = launch(
      options({"unshare", "-m", "--propagation", "private", "sh", "-c",
               "mount --bind " + quoted(data()) + " " + quoted(data()) +
                   " && mount -o remount,bind,ro " + quoted(data()) + " && exec \"$0\" \"$@\""}));
  Json reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = app->invoke("get_snapshot");
        return reply.value("ok", true) == false && reply["error"].is_object();
      },
      60s))
      << reply;
  EXPECT_EQ(reply["error"]["code"], "storage_error") << reply;
  EXPECT_EQ(reply["error"]["message"], storage_error) << reply;
  ASSERT_TRUE(
      eventually([&] { return page_text(*app).find(storage_error) != std::string::npos; }, 30s))
      << page_text(*app);
  screenshot(*app, "faults_read_only_data_folder");
  exit_cleanly(*app);
  EXPECT_EQ(read_file(store()), before);
  expect_a_clean_start();
}

TEST_F(Faults, AFullDataFileSystemIsAClearErrorInThePanelAndLeavesTheStoreWhole) {
  first_run();
  // The data folder on a small tmpfs holding a copy of the store, filled to the last byte
  // before the start; what the run left on it is copied out for the checks.
  const auto after = home_.path() / "after";
  std::filesystem::create_directories(after);
  const auto copy = home_.path() / "copy";
  std::filesystem::copy(data(), copy, std::filesystem::copy_options::recursive);
  const std::string script =
      "mount -t tmpfs -o size=2m tmpfs " + quoted(data()) + " && cp -a " + quoted(copy) + "/. " +
      quoted(data()) + " && (dd if=/dev/zero of=" + quoted(data() / "filler") +
      " bs=4k 2>/dev/null; true) && \"$0\" \"$@\"; status=$?; rm -f " + quoted(data() / "filler") +
      "; cp -a " + quoted(data()) + "/. " + quoted(after) + "; exit $status";
  auto app = launch(options({"unshare", "-m", "--propagation", "private", "sh", "-c", script}));
  Json reply;
  // The daemon may open its store and fail at its first write, or not open at all: either
  // way the panel shows the storage failure, and nothing claims success.
  const bool failed = eventually(
      [&] {
        reply = app->invoke("update_settings", {{"settings", {{"device_name", "满"}}}});
        return reply.value("ok", true) == false && reply["error"].is_object() &&
               reply["error"]["code"] != "starting";
      },
      60s);
  ASSERT_TRUE(failed) << reply;
  EXPECT_EQ(reply["error"]["code"], "storage_error") << reply;
  EXPECT_EQ(reply["error"]["message"], storage_error) << reply;
  screenshot(*app, "faults_full_data_folder");
  exit_cleanly(*app);
  // The store the full file system held is whole and kept the first run's setting.
  const auto out = home_.path() / "full-integrity.txt";
  run_to_end({"sqlite3", "-readonly", (after / "host.sqlite3").string(),
              "PRAGMA integrity_check; SELECT count(*) FROM sqlite_master;"},
             out);
  EXPECT_EQ(read_file(out).substr(0, 3), "ok\n") << read_file(out);
  expect_a_clean_start();
}

TEST_F(Faults, KilledDuringAnAgentsRunTheNextStartEndsTheAgentAndKeepsTheStore) {
  Device device(home_.path() / "device");
  const auto screen_alone = viewable_windows();
  {
    auto app = launch(options());
    ASSERT_TRUE(ready(*app));
    ASSERT_TRUE(device.pair(*app));
    const auto info = device.start_agent("codex", home_.path() / "project");
    ASSERT_TRUE(info.is_object()) << info;
    ASSERT_TRUE(info["pid"].is_number()) << info;
    const pid_t agent = info["pid"].get<pid_t>();
    ASSERT_EQ(::kill(agent, 0), 0);
    ASSERT_NE(viewable_windows(), screen_alone) << "the panel is not on the screen";
    app->process().signal(SIGKILL);
    ASSERT_EQ(app->process().wait_for(20s), 128 + SIGKILL);
    // The host is gone, and with it every window it had on the screen (the X server's own
    // stay).
    EXPECT_TRUE(eventually([&] { return viewable_windows() == screen_alone; }, 20s))
        << viewable_windows() << "\nbefore the start:\n"
        << screen_alone;
    EXPECT_EQ(integrity(), "ok\n");

    auto again = launch(options());
    ASSERT_TRUE(ready(*again));
    // The agent the killed host left running is ended by the next one.
    auto gone = [agent] {
      std::ifstream stat("/proc/" + std::to_string(agent) + "/stat");
      std::string text;
      std::getline(stat, text);
      const auto close = text.rfind(')');
      return !stat || close == std::string::npos || text[close + 2] == 'Z';
    };
    EXPECT_TRUE(eventually(gone, 30s));
    const auto snapshot = again->invoke("get_snapshot")["value"];
    ASSERT_EQ(snapshot["devices"].size(), 1u) << snapshot;
    EXPECT_EQ(snapshot["devices"][0]["device_id"], device.id());
    for (const auto& process : snapshot["processes"]) {
      EXPECT_NE(process["state"], "running") << process;
      EXPECT_NE(process["state"], "starting") << process;
    }
    exit_cleanly(*again);
  }
  EXPECT_EQ(integrity(), "ok\n");
}

TEST_F(Faults, KilledDuringAPairingTheNextStartIsIdleAndPairsNothing) {
  const auto screen_alone = viewable_windows();
  auto app = launch(options());
  ASSERT_TRUE(ready(*app));
  const auto session = app->invoke("start_pairing");
  ASSERT_EQ(session["ok"], true) << session;
  const auto invitation_text = session["value"]["qr_payload"].get<std::string>();
  const auto invitation = Json::parse(invitation_text);
  const auto direct = invitation["network"]["direct_addresses"][0].get<std::string>();
  const auto address = "127.0.0.1:" + direct.substr(direct.rfind(':') + 1);
  const auto out = home_.path() / "pair.out";
  Process pairing({QUORVEL_PEER_BINARY, "--key", (home_.path() / "device.key").string(), "--addr",
                   address, "pair", "--invitation", invitation_text, "--name", "phone"},
                  environment_with({}), -1, out);
  ASSERT_TRUE(eventually(
      [&] { return app->invoke("get_snapshot")["value"]["pairing"]["state"] == "pending"; }, 30s))
      << read_file(out);
  screenshot(*app, "faults_pairing_before_kill");
  ASSERT_NE(viewable_windows(), screen_alone) << "the panel is not on the screen";
  app->process().signal(SIGKILL);
  ASSERT_EQ(app->process().wait_for(20s), 128 + SIGKILL);
  // The device waiting for the decision learns that the host went away.
  EXPECT_EQ(pairing.wait_for(60s), 1) << read_file(out);
  EXPECT_TRUE(eventually([&] { return viewable_windows() == screen_alone; }, 20s))
      << viewable_windows() << "\nbefore the start:\n"
      << screen_alone;
  EXPECT_EQ(integrity(), "ok\n");

  auto again = launch(options());
  ASSERT_TRUE(ready(*again));
  const auto snapshot = again->invoke("get_snapshot")["value"];
  EXPECT_EQ(snapshot["pairing"]["state"], "idle") << snapshot;
  EXPECT_TRUE(snapshot["devices"].empty()) << snapshot;
  // The killed run's invitation is worth nothing now.
  const auto late = home_.path() / "late.out";
  EXPECT_EQ(run_to_end({QUORVEL_PEER_BINARY, "--key", (home_.path() / "device.key").string(),
                        "--addr", address, "--timeout-ms", "3000", "pair", "--invitation",
                        invitation_text, "--name", "phone"},
                       late, 60s),
            1)
      << read_file(late);
  EXPECT_TRUE(again->invoke("get_snapshot")["value"]["devices"].empty());
  exit_cleanly(*again);
  EXPECT_EQ(integrity(), "ok\n");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
