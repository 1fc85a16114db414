// quorvel-netmon as anyone runs it, in a network namespace of each test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/testing/netns.hpp"
#include "ostrel/testing/utf8_cases.hpp"

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the command the
// test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using ostrel::testing::sh;

// The command with its standard output on a pipe, killed at the end.
class Child {
 public:
  // Starts the command with one argument and keeps only the read end of a pipe joined to its
  // standard output. Its standard error stays the test's own, so messages show up in the test log.
  explicit Child(const char* command) {
    int fds[2];
    // Close-on-exec keeps both raw pipe descriptors out of the command, while the copy that dup2
    // makes on descriptor 1 survives the exec.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char* argv[] = {const_cast<char*>(QUORVEL_NETMON_BINARY), const_cast<char*>(command), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, QUORVEL_NETMON_BINARY, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The write end is closed here by now, so reading reports end of file once the command has
    // exited, and line() can return nothing before its limit.
    out_ = fds[0];
  }
  ~Child() {
    // A pid of -1 would make kill signal every process the test may signal, so the initial value
    // must not get through. The waitpid reaps the child and leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The next line, or nothing within `limit`.
  std::optional<nlohmann::json> line(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines go out before the clock or the pipe is looked at: if one read brings two
      // lines, the second is returned by the next call without polling.
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        auto text = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return nlohmann::json::parse(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. It also keeps a
      // negative timeout from poll, which would block without end.
      if (left <= 0ms) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check above decides whether
      // time is left.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // Bytes read beyond the last line returned; they must survive between calls.
  std::string buffer_;
};

class NetmonTool : public ostrel::testing::NetnsTest {};

TEST_F(NetmonTool, StateAndInterfacesAsJsonLines) {
  sh("ip link add vethA type veth peer name vethB && ip addr add 192.0.2.10/24 dev vethA");
  sh("ip link set lo up && ip link set vethA up && ip link set vethB up");
  Child state("state");
  auto line = state.line(10s);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["interfaces"]["vethA"]["addrs"][0]["addr"], "192.0.2.10");
  EXPECT_EQ((*line)["local_addresses"]["regular"][0], "192.0.2.10");
  EXPECT_TRUE((*line)["have_v4"].get<bool>());
  EXPECT_TRUE((*line)["last_unsuspend_ms"].is_null());

  Child interfaces("interfaces");
  std::vector<std::string> names;
  while (auto record = interfaces.line(5s)) names.push_back((*record)["name"]);
  // The peer is registered before the device named first in the command, so vethB has the lower
  // interface index and comes before vethA.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "vethB", "vethA"}));
}

TEST_F(NetmonTool, AStopOf24SecondsIsAResumeAfterASuspension) {
  Child watch("watch");
  // The first line shows that the monitor is running; stopping it earlier would leave no state to
  // compare with.
  auto first = watch.line(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["event"], "state");
  ASSERT_EQ(::kill(watch.pid(), SIGSTOP), 0);
  // Both clocks run on while a process is stopped; the tick after it comes 24 s late.
  std::this_thread::sleep_for(24s);
  ASSERT_EQ(::kill(watch.pid(), SIGCONT), 0);
  auto resumed = watch.line(3s);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["event"], "published");
  EXPECT_FALSE((*resumed)["major"].get<bool>()) << "nothing else changed";
  EXPECT_TRUE((*resumed)["state"]["last_unsuspend_ms"].is_number());
  // A further line within this second would mean that the resume was published twice.
  EXPECT_FALSE(watch.line(1s)) << "one publication";
}

TEST_F(NetmonTool, WatchPublishesAMajorChange) {
  sh("ip link add vethA type veth peer name vethB && ip link set vethA up");
  Child watch("watch");
  // The initial state is consumed before the address is added, so the next line can only be about
  // that change.
  ASSERT_TRUE(watch.line(10s));
  sh("ip addr add 192.0.2.10/24 dev vethA");
  auto published = watch.line(3s);
  ASSERT_TRUE(published);
  EXPECT_TRUE((*published)["major"].get<bool>());
  EXPECT_EQ((*published)["state"]["interfaces"]["vethA"]["addrs"][0]["addr"], "192.0.2.10");
}

TEST_F(NetmonTool, InterfaceNamesThatAreNotUtf8AreWrittenWithReplacements) {
  std::vector<std::string> expected;
  for (const auto& c : ostrel::testing::utf8_cases()) {
    // The raw bytes reach the shell inside single quotes, so a case must not contain a single
    // quote itself.
    sh("ip link add '" + c.bytes + "' type bridge");
    expected.push_back(c.decoded);
  }
  Child state("state");
  auto line = state.line(10s);
  ASSERT_TRUE(line) << "no state line (the tool may have aborted)";
  for (const auto& name : expected) EXPECT_TRUE((*line)["interfaces"].contains(name)) << name;

  Child interfaces("interfaces");
  std::vector<std::string> names;
  while (auto record = interfaces.line(5s)) names.push_back((*record)["name"]);
  for (const auto& name : expected) EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
}

}  // namespace
