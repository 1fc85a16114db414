// The ordered shutdown of the real application under Xvfb, in a private D-Bus session with
// an unlocked throw-away keyring and a stand-in tray host, and one journey through the whole
// system: a device paired from the panel runs an agent, is revoked, and the application exits.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/stand_in_watcher.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// The complete answer is compared, message included, so a change of its wording breaks the tests
// that use it.
const Json unavailable = Json::parse(
    R"({"ok":false,"error":{"code":"unavailable","message":"服务正在退出，请稍候。"}})");

// Echoes its input; ends on SIGTERM.
constexpr const char* echo_agent = "echo ready\nwhile read line; do echo \"echo:$line\"; done\n";
// Traps SIGTERM: only the SIGKILL two seconds later ends it.
constexpr const char* stubborn_agent = "trap '' TERM\necho ready\nwhile :; do sleep 0.2; done\n";

// Each test launches its own application as a local variable, so the application is destroyed
// before TearDown runs and before the display, bus and home folder below go away.
class Shutdown : public ::testing::Test {
 protected:
  // Failures here are recorded but do not stop the test, and the application is returned even when
  // it never became ready. The agent body becomes the script of the fake codex that the devices
  // start later.
  std::unique_ptr<Quorvel> launch(const std::string& agent_body = echo_agent) {
    LaunchOptions options = with_arguments({"--background"});
    options.environment = with_fake_codex(home_.path() / "bin", agent_body);
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    // Stored before the waits, so that TearDown can print the output of a launch that failed.
    launched_ = app->output();
    EXPECT_TRUE(app->wait_loaded());
    // The listener has to be in place before a test provokes an event, because the counts below
    // are read from what the page has recorded.
    EXPECT_TRUE(app->eval(std::string(test_listener) + "return true;") == true);
    EXPECT_TRUE(ready(*app));
    return app;
  }
  bool ready(Quorvel& app) {
    return eventually(
        [&] {
          return app.invoke("get_snapshot")["value"]["status"]["network"]["state"] == "ready";
        },
        60s);
  }
  // The page's events of `name`, in order.
  Json events(Quorvel& app, const std::string& name) {
    // Dumping the name as JSON yields a quoted JavaScript string. A missing event list counts as
    // empty, so zero events alone does not show that anything was listening.
    return app.eval("return (window.__events || []).filter(e => e[0] === " + Json(name).dump() +
                    ").map(e => e[1]);");
  }
  // The count grows over the whole run and is not reset, so tests compare it with a running total
  // or an earlier reading.
  std::size_t confirmations(Quorvel& app) { return events(app, "confirm-exit").size(); }
  // A device paired from the panel starts an agent: its process id, or 0 (the test failed).
  pid_t paired_agent(Quorvel& app) {
    // This device object is gone when the function returns, while the callers go on with the
    // agent's process id. Tests that talk to the device later keep a Device of their own.
    Device phone(home_.path() / "devices");
    if (!phone.pair(app)) return 0;
    const auto agent = phone.start_agent("codex", home_.path() / "work");
    // Callers must reject 0 before probing it: kill with process id 0 addresses the caller's own
    // process group and would succeed.
    return agent.is_object() ? agent["pid"].get<pid_t>() : 0;
  }
  // What the page's own dialog sends. Sent after the control channel has answered: the
  // process may end before the command's own answer could come back.
  void confirm_exit(Quorvel& app) {
    // The evaluation returns before the request is sent, so callers learn the outcome by waiting
    // for the process.
    app.eval(
        "setTimeout(() => window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify("
        "{op: 'invoke', cmd: 'request_exit', args: {confirmed: true}})), 50); return true;");
  }
  // No snapshot the page received shows a stopping daemon: none came after "host-stopping".
  void expect_no_snapshot_of_a_stopping_host(Quorvel& app) {
    const auto snapshots = events(app, "tessel-snapshot");
    // A fatal assertion leaves only this helper, not the calling test. An empty list passes.
    ASSERT_TRUE(snapshots.is_array()) << snapshots;
    for (const auto& snapshot : snapshots) {
      EXPECT_EQ(snapshot["status"]["running"], true) << snapshot["revision"];
    }
  }
  std::string last_log_line() {
    std::ifstream in(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
    std::string line, last;
    while (std::getline(in, line)) {
      // Blank lines are skipped so that a trailing one cannot hide the last message. A missing log
      // gives an empty string.
      if (!line.empty()) last = line;
    }
    return last;
  }
  std::string registered_item() {
    // Registration happens some time after launch, hence the wait. On a timeout the failure is
    // recorded and an empty name returned.
    EXPECT_TRUE(eventually([&] { return !watcher_.registrations().empty(); }, 20s));
    const auto items = watcher_.registrations();
    return items.empty() ? std::string() : items.front();
  }

  void TearDown() override {
    if (HasFailure() && !launched_.empty()) {
      std::cerr << "the application's output:\n"
                << read_file(launched_) << "\nits log:\n"
                << read_file(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  // Needs the address of a running bus, so it must stay declared after bus_.
  StandInWatcher watcher_{bus_.address()};
  std::filesystem::path launched_;
};

TEST_F(Shutdown, ExitRequestsAskForConfirmationAndAConfirmedOneExitsWithZero) {
  auto app = launch();
  const auto item = registered_item();

  app->process().signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return confirmations(*app) == 1; }, 10s));
  // Leaves time for an exit nobody confirmed, or a repeated question, to show up before the checks
  // below.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app->process().running());
  EXPECT_EQ(app->window()["visible"], true);
  EXPECT_EQ(confirmations(*app), 1u);

  // Hidden again so that the visible window checked below can be put down to the menu's exit
  // request.
  app->request({{"op", "hide"}});
  ASSERT_TRUE(watcher_.click_menu(item, "退出 Quorvel"));
  ASSERT_TRUE(eventually([&] { return confirmations(*app) == 2; }, 10s));
  EXPECT_EQ(app->window()["visible"], true);

  const auto asked = std::chrono::steady_clock::now();
  confirm_exit(*app);
  EXPECT_EQ(app->process().wait_for(20s), 0) << read_file(app->output());
  // The wait above allows 20 seconds, so a slow exit is told apart from one that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Being the last line shows that nothing was logged after the host had stopped.
  EXPECT_NE(last_log_line().find("Owned host stopped"), std::string::npos) << last_log_line();
}

TEST_F(Shutdown, AnAgentThatTrapsSigtermStillEndsAndTheExitFollowsItsKill) {
  auto app = launch(stubborn_agent);
  const pid_t pid = paired_agent(*app);
  ASSERT_GT(pid, 0);

  const auto asked = std::chrono::steady_clock::now();
  confirm_exit(*app);
  // While the agent holds the shutdown up, the host answers nothing but "unavailable".
  ASSERT_TRUE(
      eventually([&] { return unordered(app->invoke("get_snapshot")) == unavailable; }, 5s));
  EXPECT_EQ(app->process().wait_for(20s), 0) << read_file(app->output());
  const auto took = std::chrono::steady_clock::now() - asked;
  // The agent ignores SIGTERM and is killed after two seconds. An exit after, say, 0.3 seconds
  // would mean the application had not waited for it; the lower bound leaves some slack for
  // timing.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 7s);
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still counts as
  // existing, so the agent must also have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
  EXPECT_NE(last_log_line().find("Owned host stopped"), std::string::npos) << last_log_line();
}

TEST_F(Shutdown, TheDisplaysEndStopsTheHostInOrderBeforeTheProcessEnds) {
  auto app = launch(stubborn_agent);
  const pid_t pid = paired_agent(*app);
  ASSERT_GT(pid, 0);

  // No confirmation is sent in this test: losing the display is itself the reason to stop.
  x_.stop();
  EXPECT_EQ(app->process().wait_for(30s), 0) << read_file(app->output());
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
  const auto log = read_file(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  const auto lost = log.find("The display connection ended; stopping the host");
  EXPECT_NE(lost, std::string::npos) << log;
  // Searching from the position of the first message proves the order of the two. If that message
  // is absent, this search fails as well.
  EXPECT_NE(log.find("Owned host stopped", lost), std::string::npos) << log;
}

TEST_F(Shutdown, TheSessionBussEndIsLoggedAndTheDevicesAreServedUntilTheUserConfirms) {
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object()) << agent;
  const pid_t pid = agent["pid"].get<pid_t>();

  // Only the bus goes away; the display stays, so the page can still confirm the exit later.
  bus_.stop();
  const auto log = [&] {
    // The file is read anew on each call, which lets the wait below see lines as they are added.
    return read_file(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  };
  ASSERT_TRUE(eventually(
      [&] { return log().find("The session bus connection ended (") != std::string::npos; }, 20s))
      << log();
  // Nothing asks the user to quit, and the device is still served.
  const auto [status, out] = phone.rpc("GetSystemInfo", nullptr);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(confirmations(*app), 0u);
  EXPECT_TRUE(app->process().running());
  EXPECT_EQ(::kill(pid, 0), 0) << "the agent ended with the bus";

  confirm_exit(*app);
  EXPECT_EQ(app->process().wait_for(30s), 0) << read_file(app->output());
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
}

// The kernel's freezer holds the agent where no signal reaches it: its stop cannot finish.
class FrozenAgent {
 public:
  // Creating a directory in the freezer hierarchy creates a control group. Both process ids are in
  // its name, so that parallel runs do not share one.
  explicit FrozenAgent(pid_t pid)
      : group_("/sys/fs/cgroup/freezer/quorvel-test-" + std::to_string(::getpid()) + "-" +
               std::to_string(pid)) {
    std::error_code ec;
    // An existing directory also returns false here. It is then left alone, by the destructor too,
    // and frozen() stays false.
    if (!std::filesystem::create_directory(group_, ec)) return;
    created_ = true;
    // The process joins the group first; if that fails, the freeze is not attempted.
    frozen_ = write("cgroup.procs", std::to_string(pid)) && write("freezer.state", "FROZEN");
  }
  ~FrozenAgent() {
    if (!created_) return;
    thaw();
    // The kernel refuses to remove a group that still has a process in it, so removal is retried
    // 100 times at 50 ms, about 5 seconds, while the thawed agent ends.
    for (int i = 0; i < 100 && ::rmdir(group_.c_str()) != 0; ++i) std::this_thread::sleep_for(50ms);
  }
  bool frozen() const { return frozen_; }
  // May run twice, from the test and from the destructor; thawing a thawed group changes nothing.
  void thaw() { (void)write("freezer.state", "THAWED"); }

 private:
  bool write(const char* file, const std::string& text) {
    std::ofstream out(group_ / file);
    out << text;
    // The kernel accepts or rejects the value when it is really written. Without the flush the
    // text would still sit in the stream's buffer and the result would say nothing.
    out.flush();
    return static_cast<bool>(out);
  }
  std::filesystem::path group_;
  bool created_ = false;
  bool frozen_ = false;
};

TEST_F(Shutdown, AStopThatCannotFinishAbandonsTheExitUntilANewConfirmation) {
  if (!std::filesystem::exists("/sys/fs/cgroup/freezer/cgroup.procs")) {
    GTEST_SKIP() << "no cgroup freezer to hold an agent";
  }
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object());
  // Declared after the application, so on an early return the agent is thawed before the
  // application is destroyed.
  FrozenAgent frozen(agent["pid"].get<pid_t>());
  ASSERT_TRUE(frozen.frozen());

  // Invoked directly, unlike confirm_exit, because the process is expected to survive and its
  // answer is what is tested.
  const auto refused = app->invoke("request_exit", {{"confirmed", true}});
  EXPECT_EQ(
      unordered(refused),
      unordered(Json::parse(
          R"({"ok":false,"error":{"code":"outcome_unknown",)"
          R"("message":"Process termination is still pending. Query its current state."}})")));
  EXPECT_TRUE(app->process().running());
  // The abandoned exit does not reopen the host: reading and pairing are both still refused.
  EXPECT_EQ(unordered(app->invoke("get_snapshot")), unavailable);
  EXPECT_EQ(unordered(app->invoke("start_pairing")), unavailable);
  // An exit request asks again.
  const auto asked = confirmations(*app);
  app->process().signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return confirmations(*app) == asked + 1; }, 10s));

  expect_no_snapshot_of_a_stopping_host(*app);

  // Must precede the new confirmation, or the second stop would be stuck on the frozen agent like
  // the first.
  frozen.thaw();
  confirm_exit(*app);
  EXPECT_EQ(app->process().wait_for(20s), 0) << read_file(app->output());
}

TEST_F(Shutdown, OneJourneyPairRunRevokeAndExit) {
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object());
  EXPECT_EQ(agent["state"], "running");

  // The agent's I/O through the device's process stream: input in through a FIFO.
  const auto input = home_.path() / "io.in";
  const auto output = home_.path() / "io.out";
  const auto io_events = home_.path() / "io.events";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  std::string io_command;
  for (const auto& word :
       phone.command({"io", agent["process_id"].get<std::string>(),
                      agent["generation"].get<std::string>(), "--events", io_events.string()})) {
    // Single quotes keep each word whole in the shell; a word that itself held a single quote
    // would break the command.
    io_command += "'" + word + "' ";
  }
  // With exec the device's command replaces the shell, so waiting for io below means waiting for
  // that command itself.
  Process io({"sh", "-c", "exec " + io_command + "< '" + input.string() + "'"},
             environment_with({}), -1, output);
  // Opening a FIFO for writing blocks until a reader opens it, so the process above has to be
  // started first. O_CLOEXEC keeps later child processes from holding the write end open.
  const int writer = ::open(input.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(
      eventually([&] { return read_file(output).find("ready\n") != std::string::npos; }, 20s))
      << read_file(output) << read_file(io_events);
  // Six bytes: five letters and the newline that the agent's read needs to complete a line.
  ASSERT_EQ(::write(writer, "hello\n", 6), 6);
  EXPECT_TRUE(
      eventually([&] { return read_file(output).find("echo:hello\n") != std::string::npos; }, 20s))
      << read_file(output);

  // The panel's view: the device online and its process.
  Json snapshot;
  EXPECT_TRUE(eventually(
      [&] {
        snapshot = app->invoke("get_snapshot")["value"];
        return snapshot["devices"].size() == 1 && snapshot["devices"][0]["connection"] == "online";
      },
      20s))
      << snapshot;
  EXPECT_EQ(snapshot["devices"][0]["device_id"], phone.id());
  // Fatal, because the checks below index the first process.
  ASSERT_EQ(snapshot["processes"].size(), 1u) << snapshot;
  EXPECT_EQ(snapshot["processes"][0]["process_id"], agent["process_id"]);
  EXPECT_EQ(snapshot["processes"][0]["owner_device_id"], phone.id());
  EXPECT_EQ(snapshot["processes"][0]["state"], "running");

  // Revoked from the panel: the device's connection ends within a second of the answer.
  EXPECT_EQ(unordered(app->invoke("revoke_device", {{"deviceId", phone.id()}})),
            unordered(Json::parse(R"({"ok":true,"value":null})")));
  const auto revoked_at = std::chrono::steady_clock::now();
  // The write end of the FIFO is still open, so the stream cannot have ended through end of input;
  // the revocation is what ends it.
  EXPECT_TRUE(io.wait_for(5s).has_value()) << read_file(io_events);
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, 1s) << read_file(io_events);
  // The device reports what reached it first: its connection's close, or the host's answer
  // that the lease was revoked.
  const std::string ended = read_file(io_events);
  EXPECT_TRUE(ended.find(R"("reason":"closed")") != std::string::npos ||
              ended.find(R"("reason":"failed")") != std::string::npos)
      << ended;
  ::close(writer);
  // Asked once without waiting: by now the revoked device must already be off the list.
  EXPECT_TRUE(app->invoke("get_snapshot")["value"]["devices"].empty());

  confirm_exit(*app);
  EXPECT_EQ(app->process().wait_for(20s), 0) << read_file(app->output());
  // Covers the agent's end by either route, the revocation or the exit.
  EXPECT_NE(::kill(agent["pid"].get<pid_t>(), 0), 0) << "the agent outlived the application";
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
