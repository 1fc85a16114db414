// The real application with its log folder on a full file system (a small tmpfs filled to the
// last byte, mounted in a mount namespace of the test's own): every write of the log file
// fails, and start-up, a confirmed exit, a web process's crash and the display's end go on as
// they do with a working disk.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// Traps SIGTERM: only the SIGKILL of the ordered stop ends it.
constexpr const char* stubborn_agent = "trap '' TERM\necho ready\nwhile :; do sleep 0.2; done\n";

// `sh -c` text with its argument quoted.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FullLogFolder : public ::testing::Test {
 protected:
  std::filesystem::path logs() const {
    return home_.path() / "state/dev.agent-tessel.desktop/logs";
  }

  std::unique_ptr<Quorvel> launch() {
    std::filesystem::create_directories(logs());
    LaunchOptions options = with_arguments({"--background"});
    options.environment = with_fake_codex(home_.path() / "bin", stubborn_agent);
    options.wrapper = {"unshare",
                       "-m",
                       "--propagation",
                       "private",
                       "sh",
                       "-c",
                       "mount -t tmpfs -o size=256k tmpfs " + quoted(logs()) +
                           " && (dd if=/dev/zero of=" + quoted(logs() / "filler") +
                           " bs=4k 2>/dev/null; true) && exec \"$0\" \"$@\""};
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    output_ = app->output();
    EXPECT_TRUE(app->wait_loaded()) << read_file(output_);
    return app;
  }
  // What the page's own dialog sends, after the control channel has answered.
  void confirm_exit(Quorvel& app) {
    app.eval(
        "setTimeout(() => window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify("
        "{op: 'invoke', cmd: 'request_exit', args: {confirmed: true}})), 50); return true;");
  }
  void TearDown() override {
    if (HasFailure() && !output_.empty()) {
      std::cerr << "the application's output:\n" << read_file(output_) << "\n";
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::filesystem::path output_;
};

TEST_F(FullLogFolder, StartUpExitCrashAndTheDisplaysEndGoOnWithoutTheLogFile) {
  struct Case {
    const char* name;
    // Ends the run as a user or the desktop would.
    std::function<void(Quorvel&)> end;
  };
  const Case cases[] = {
      {"a confirmed exit", [this](Quorvel& app) { confirm_exit(app); }},
      {"a crashed web process, then a confirmed exit",
       [this](Quorvel& app) {
         const int loads = app.window()["loads"].get<int>();
         const auto crashed = web_processes(app.process().pid());
         ASSERT_FALSE(crashed.empty());
         for (const pid_t pid : crashed) ::kill(pid, SIGKILL);
         ASSERT_TRUE(eventually([&] { return app.window()["loads"].get<int>() > loads; }, 30s))
             << "no fresh page after the crash: " << app.window();
         confirm_exit(app);
       }},
      // Ends the fixture's display: the last case.
      {"the display's end", [this](Quorvel&) { x_.stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = launch();
    const auto readiness = wait_for_ready_host(*app, 60s);
    ASSERT_TRUE(readiness.ready) << "the host never became ready: " << readiness.last_snapshot;
    Device phone(home_.path() / "devices" / c.name);
    ASSERT_TRUE(phone.pair(*app));
    const auto agent = phone.start_agent("codex", home_.path() / "work");
    ASSERT_TRUE(agent.is_object()) << agent;
    const pid_t pid = agent["pid"].get<pid_t>();

    c.end(*app);
    EXPECT_EQ(app->process().wait_for(30s), 0) << "the application did not end by itself";
    EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
    const auto output = read_file(output_);
    const std::string report = "a log output failed and loses its records from now on: ";
    const auto first = output.find(report);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_NE(output.find("No space left on device", first), std::string::npos) << output;
    EXPECT_EQ(output.find(report, first + 1), std::string::npos) << "reported twice:\n" << output;
    EXPECT_NE(output.find("Owned host stopped"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
