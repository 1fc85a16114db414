// One instance per user where no session bus can be reached: the abstract socket
// "dev.agent-tessel.desktop.<uid>". Each test runs its launches in a network namespace of
// its own (abstract names are per network namespace), so nobody else's launches meet them;
// another user's process is played by the instance probe under nsenter --setuid.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// Far below the 25 seconds of a D-Bus call that waits for its time-out; under ASan on a
// loaded machine a launch that finds the first one takes up to about 7 seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto second_launch_limit = 12s;
#else
constexpr auto second_launch_limit = 2s;
#endif

constexpr uid_t nobody = 65534;

// A copy of the instance probe that another user can run: the build tree may sit in a
// folder only its owner can enter (as many home folders are). Removed with its folder.
class ReachableProbe {
 public:
  ReachableProbe() {
    std::string pattern = "/tmp/quorvel-probe-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    std::filesystem::copy_file(QUORVEL_INSTANCE_PROBE, path());
    std::filesystem::permissions(path(), std::filesystem::perms(0755));
  }
  ~ReachableProbe() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  ReachableProbe(const ReachableProbe&) = delete;
  ReachableProbe& operator=(const ReachableProbe&) = delete;
  std::filesystem::path path() const { return folder_ / "quorvel-instance-probe"; }

 private:
  std::filesystem::path folder_;
};

std::string instance_name() {
  return "dev.agent-tessel.desktop." + std::to_string(::geteuid());
}

class WithoutSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    netns_ = std::make_unique<NetworkNamespace>();
  }
  // A launch in the namespace, with a bus address nobody listens on.
  LaunchOptions launch(std::vector<std::string> arguments, const std::filesystem::path& home) {
    LaunchOptions options = with_arguments(std::move(arguments));
    options.wrapper = netns_->enter();
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
    return options;
  }
  // The probe as "nobody" in the namespace; its output goes to `output`.
  std::unique_ptr<Process> probe(const std::string& verb, const std::filesystem::path& output) {
    auto argv = netns_->enter_as(nobody, nobody);
    argv.insert(argv.end(), {probe_binary_.path().string(), verb, instance_name()});
    return std::make_unique<Process>(argv, environment_with({}), -1, output);
  }

  std::unique_ptr<NetworkNamespace> netns_;
  ReachableProbe probe_binary_;
  quorvel::sys::testing::TempFolder home_;
  quorvel::sys::testing::TempFolder second_home_;
  XServer x_{1280, 1024};
};

TEST_F(WithoutSessionBus, ASecondLaunchShowsTheFirstsPanelAndExitsBeforeOpeningAnything) {
  Quorvel first(x_, nullptr, home_.path(), launch({"--background"}, home_.path()));
  ASSERT_TRUE(first.wait_loaded()) << read_file(first.output());
  EXPECT_FALSE(first.window()["visible"].get<bool>());
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
  };
  // GLib would start a bus of its own through dbus-launch when none is named; with no
  // dbus-launch on the search path that fails too.
  const Case cases[] = {
      {"a bus address nobody listens on", {}},
      {"no bus address and no way to start one",
       {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"PATH", (second_home_ / "bin").string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.request({{"op", "hide"}});
    // The later launch has folders of its own, so anything it opened would show there.
    auto options = launch({"--background"}, second_home_.path());
    options.control = false;
    for (const auto& [name, value] : c.environment) options.environment[name] = value;
    const auto started = std::chrono::steady_clock::now();
    Quorvel second(x_, nullptr, second_home_.path(), options);
    EXPECT_EQ(second.process().wait_for(20s), 0) << read_file(second.output());
    EXPECT_LT(std::chrono::steady_clock::now() - started, second_launch_limit);
    EXPECT_TRUE(eventually([&] { return first.window()["visible"] == true; }));
    EXPECT_FALSE(std::filesystem::exists(second_home_ / "state"));
    EXPECT_FALSE(std::filesystem::exists(second_home_ / "data"));
  }
  EXPECT_TRUE(first.process().running());
}

TEST_F(WithoutSessionBus, ALaunchOfAnotherUserIsNotServed) {
  Quorvel first(x_, nullptr, home_.path(), launch({"--background"}, home_.path()));
  ASSERT_TRUE(first.wait_loaded()) << read_file(first.output());
  const auto output = home_ / "probe.txt";
  auto knock = probe("knock", output);
  ASSERT_EQ(knock->wait_for(40s), 0);
  // Closed unanswered, after the holder has judged the connection: the panel stays hidden.
  EXPECT_EQ(read_file(output), "closed\n");
  EXPECT_FALSE(first.window()["visible"].get<bool>());
}

TEST_F(WithoutSessionBus, ANameHeldByAnotherUserIsNeitherAskedNorTaken) {
  const auto output = home_ / "probe.txt";
  auto holder = probe("hold", output);
  ASSERT_TRUE(eventually([&] { return read_file(output) == "held\n"; }, 20s));
  auto options = launch({"--background"}, home_.path());
  options.control = false;
  Quorvel app(x_, nullptr, home_.path(), options);
  EXPECT_EQ(app.process().wait_for(30s), 101);
  EXPECT_NE(read_file(app.output())
                .find("Could not initialize the desktop shell: the single-instance name " +
                      instance_name() + " is held by a process of user 65534"),
            std::string::npos)
      << read_file(app.output());
  // The launch looked at the holder and sent it nothing; it opened no folder of its own.
  ASSERT_EQ(holder->wait_for(30s), 0);
  EXPECT_EQ(read_file(output), "held\nconnected uid=" + std::to_string(::geteuid()) + " bytes=0\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "state"));
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
