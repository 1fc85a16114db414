// What the real application writes, and where: the desktop's own records at Info and above
// in its log file and on standard output, nothing of any other module anywhere, with a
// failing relay behind the endpoint and without a session bus.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"
#include "support/refusing_relay.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

// The lines of `text` that read as a log record ("[2026-01-02 03:04:05.678] ...").
std::vector<std::string> record_lines(const std::string& text) {
  static const std::regex record(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, record)) lines.push_back(line);
  }
  return lines;
}

// Whether every record names one of the desktop's own targets.
bool only_desktop_records(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (line.find("] [agent_tessel_desktop") == std::string::npos) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

class ApplicationLog : public ::testing::Test {
 protected:
  // Runs the application with its standard error in a file of its own: the test's output
  // file then holds its standard output alone.
  LaunchOptions split_output(LaunchOptions options) {
    const std::vector<std::string> split = {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"",
                                            standard_error().string()};
    options.wrapper.insert(options.wrapper.end(), split.begin(), split.end());
    return options;
  }
  std::filesystem::path standard_error() const { return home_ / "standard-error.txt"; }
  std::string log_file() const {
    return read_file(home_ / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  }
  // The three outputs hold no record of another module's, and the file and standard output
  // both hold `expected`.
  void expect_outputs(Quorvel& app, const std::string& expected) {
    EXPECT_TRUE(eventually([&] { return log_file().find(expected) != std::string::npos; }, 30s))
        << log_file();
    const auto file = record_lines(log_file());
    const auto output = record_lines(read_file(app.output()));
    const auto errors = record_lines(read_file(standard_error()));
    EXPECT_TRUE(only_desktop_records(file)) << joined(file);
    EXPECT_TRUE(only_desktop_records(output)) << joined(output);
    EXPECT_EQ(joined(errors), "");
    EXPECT_NE(joined(output).find(expected), std::string::npos) << joined(output);
  }

  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
};

TEST_F(ApplicationLog, ARelayThatFailsEveryAttemptIsLoggedByNoOutput) {
  SessionBus bus;
  RefusingRelay relay;
  ASSERT_TRUE(
      store_secret(bus, "dev.agent-tessel.desktop.relay", "private-relay-v1",
                   R"({"enabled":true,"relay_url":")" + relay.url() + R"(","access_key":"k1"})"));
  Quorvel app(x_, &bus, home_.path(), split_output(with_arguments({"--background"})));
  ASSERT_TRUE(app.wait_loaded());
  // The endpoint logs a failed attempt before it pauses for the next one.
  ASSERT_TRUE(eventually([&] { return relay.attempts() >= 2; }, 60s)) << read_file(app.output());
  expect_outputs(app, "Configured relay: " + relay.url());
  EXPECT_EQ(log_file().find("relay " + relay.url() + ":"), std::string::npos);
}

TEST_F(ApplicationLog, EveryFileTheRotationMakesIsTheUsersAlone) {
  // A log file a few records short of its limit: the start's own records rotate it.
  const auto logs = home_ / "state/dev.agent-tessel.desktop/logs";
  std::filesystem::create_directories(logs);
  {
    std::ofstream full(logs / "quorvel.log");
    full << std::string(999'950, 'x') << "\n";
  }
  ::umask(022);
  SessionBus bus;
  Quorvel app(x_, &bus, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(logs / "quorvel.1.log"); }, 30s))
      << "the log file was never rotated";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(logs / "quorvel.log"); }, 30s));
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    const auto mode = std::filesystem::status(entry.path()).permissions();
    EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << entry.path() << " has mode " << std::oct << static_cast<int>(mode);
  }
}

TEST_F(ApplicationLog, WithoutASessionBusTheTraysWarningIsWrittenAndNothingElses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  // The single-instance socket is claimed in a namespace of the test's own.
  NetworkNamespace netns;
  LaunchOptions options = with_arguments({"--background"});
  options.wrapper = netns.enter();
  options.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus").string();
  Quorvel app(x_, nullptr, home_.path(), split_output(std::move(options)));
  ASSERT_TRUE(app.wait_loaded()) << read_file(app.output());
  expect_outputs(app, "No session bus: the tray icon is not shown");
  // The keyring cannot be reached: the host's start fails, and says so.
  expect_outputs(app, "Host initialization failed");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
