// The panel's web process in the real application: one that dies is replaced by a fresh
// page, an exit request that finds no page to ask still stops the host in order, and a
// page that answers nothing never holds up the host's runtime nor its exit: it is ended and
// loaded afresh.
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// Echoes its input; ends on SIGTERM.
constexpr const char* echo_agent = "echo ready\nwhile read line; do echo \"echo:$line\"; done\n";

class PageProcess : public ::testing::Test {
 protected:
  std::unique_ptr<Quorvel> launch() {
    LaunchOptions options = with_arguments({"--background"});
    options.environment = with_fake_codex(home_.path() / "bin", echo_agent);
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    output_ = app->output();
    EXPECT_TRUE(app->wait_loaded());
    EXPECT_TRUE(wait_for_ready_host(*app, 60s).ready);
    return app;
  }
  std::string log() {
    return read_file(home_.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  }
  void TearDown() override {
    if (HasFailure() && !output_.empty()) {
      std::cerr << "the application's output:\n" << read_file(output_) << "\nits log:\n" << log();
    }
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
  std::filesystem::path output_;
};

TEST_F(PageProcess, AKilledWebProcessIsReplacedByAFreshPageThatStillConfirmsTheExit) {
  auto app = launch();
  const int loads = app->window()["loads"].get<int>();
  const auto killed = web_processes(app->process().pid());
  ASSERT_FALSE(killed.empty());
  for (const pid_t pid : killed) ::kill(pid, SIGKILL);

  ASSERT_TRUE(eventually([&] { return app->window()["loads"].get<int>() > loads; }, 30s))
      << app->window();
  EXPECT_NE(log().find("The panel's web process ended (crashed); loading the page again"),
            std::string::npos)
      << log();
  EXPECT_EQ(app->invoke("get_snapshot")["ok"], true);
  // The new page shows the panel again.
  app->request({{"op", "show"}});
  ASSERT_TRUE(eventually(
      [&] { return app->eval("return document.querySelector('.status-text') !== null;") == true; },
      45s));
  const auto shot = screenshot_folder() / "page-after-web-process-crash.png";
  EXPECT_TRUE(settled_screenshot(*app, x_, shot));

  // The exit is still asked of the page, and the host keeps running until it answers.
  app->eval(std::string(recording_listener) + "return true;");
  app->process().signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return recorded_events(*app, "confirm-exit").size() == 1; }, 10s));
  EXPECT_TRUE(app->process().running());
}

TEST_F(PageProcess, AnExitRequestThatFindsNoPageStopsTheHostInOrder) {
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object());
  const pid_t pid = agent["pid"].get<pid_t>();

  ASSERT_EQ(app->request({{"op", "terminate_page"}})["ok"], nullptr);
  ASSERT_TRUE(eventually([&] { return log().find("ended by the shell") != std::string::npos; }));
  app->process().signal(SIGTERM);
  EXPECT_EQ(app->process().wait_for(30s), 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
  const auto text = log();
  const auto unasked = text.find("No page to confirm the exit (the page has not loaded)");
  EXPECT_NE(unasked, std::string::npos) << text;
  EXPECT_NE(text.find("Owned host stopped", unasked), std::string::npos) << text;
}

// Stops the page's web processes (SIGSTOP) for as long as it lives, as a page that hangs.
class FrozenPage {
 public:
  explicit FrozenPage(pid_t application) : pids_(web_processes(application)) {
    for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~FrozenPage() {
    for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
  }
  FrozenPage(const FrozenPage&) = delete;
  FrozenPage& operator=(const FrozenPage&) = delete;
  bool empty() const { return pids_.empty(); }

 private:
  std::vector<pid_t> pids_;
};

TEST_F(PageProcess, APageThatAnswersNothingNeverHoldsUpTheHostAndIsLoadedAfresh) {
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const int loads = app->window()["loads"].get<int>();
  FrozenPage frozen(app->process().pid());
  ASSERT_FALSE(frozen.empty());

  // The agent's start and end each send the page a snapshot it never answers; the devices
  // are served all the same.
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object()) << agent;
  for (int i = 0; i < 3; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const auto [status, out] = phone.rpc("GetSystemInfo", nullptr);
    EXPECT_EQ(status, 0) << out;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
  // The hung page is ended and a fresh one takes its place.
  ASSERT_TRUE(eventually([&] { return app->window()["loads"].get<int>() > loads; }, 30s))
      << "the hung page was never loaded again: " << app->window();
  EXPECT_NE(log().find("The panel's page does not answer"), std::string::npos) << log();
  EXPECT_EQ(app->invoke("get_snapshot")["ok"], true);
}

TEST_F(PageProcess, AnExitThatAHungPageCannotConfirmStopsTheHostInOrder) {
  auto app = launch();
  Device phone(home_.path() / "devices");
  ASSERT_TRUE(phone.pair(*app));
  const auto agent = phone.start_agent("codex", home_.path() / "work");
  ASSERT_TRUE(agent.is_object()) << agent;
  const pid_t pid = agent["pid"].get<pid_t>();
  FrozenPage frozen(app->process().pid());
  ASSERT_FALSE(frozen.empty());

  const auto asked = std::chrono::steady_clock::now();
  app->process().signal(SIGTERM);
  EXPECT_EQ(app->process().wait_for(30s), 0) << "the exit waited for the hung page";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the application";
  const auto text = log();
  const auto unasked = text.find("No page to confirm the exit (the page did not answer");
  EXPECT_NE(unasked, std::string::npos) << text;
  EXPECT_NE(text.find("Owned host stopped", unasked), std::string::npos) << text;
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
