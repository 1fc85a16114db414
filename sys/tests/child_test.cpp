#include "quorvel/sys/child.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quorvel/sys/pipe_stream.hpp"
#include "quorvel/sys/testing.hpp"

namespace quorvel::sys {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::TempFolder;
using testing::write_script;

struct Ran {
  std::string output;
  SysResult<ExitStatus> status;
};

// Spawns `command` with its standard output piped, reads it to the end and waits.
Ran run_to_end(Command command) {
  command.stdout_mode = Stdio::Pipe;
  return run_task([&]() -> rt::Task<Ran> {
    auto executor = co_await asio::this_coro::executor;
    auto child = spawn(executor, command);
    if (!child) co_return Ran{"", std::unexpected(child.error())};
    auto stream = make_pipe_stream(executor, std::move((*child)->stdout_pipe));
    std::string output;
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer), rt::nothrow);
      if (ec) break;
      output.append(buffer, n);
    }
    // g++ 12 miscompiles a co_await inside a braced initialiser: await first.
    auto status = co_await (*child)->wait();
    co_return Ran{std::move(output), std::move(status)};
  }());
}

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.environment.set("PATH", "/usr/bin:/bin");
  return command;
}

TEST(Spawn, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
  TempFolder folder;
  auto command = shell("pwd; env | sort");
  command.environment.set("ONLY_THIS", "yes");
  command.working_folder = folder.path().string();
  auto ran = run_to_end(command);
  ASSERT_TRUE(ran.status);
  EXPECT_TRUE(ran.status->success());
  auto canonical = std::filesystem::canonical(folder.path()).string();
  EXPECT_EQ(ran.output.substr(0, ran.output.find('\n')), canonical);
  EXPECT_NE(ran.output.find("ONLY_THIS=yes\n"), std::string::npos);
  EXPECT_EQ(ran.output.find("HOME="), std::string::npos);
}

TEST(Spawn, ChildLeadsItsOwnGroupWithDefaultSignalsAndNoInheritedDescriptors) {
  ignore_sigpipe();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  // A descriptor the host holds open (without close-on-exec the child would see it).
  auto extra = make_pipe();
  ASSERT_TRUE(extra);
  // Field 5 of /proc/self/stat is the group; SigIgn and SigBlk are hexadecimal masks. The
  // masks are read by the shell's own builtins: the shell blocks every signal around each
  // fork, and a child reading them then would see that.
  auto ran = run_to_end(
      shell("echo pid=$$; echo group=$(cut -d' ' -f5 /proc/$$/stat);"
            "while read -r line; do case $line in SigIgn*|SigBlk*) echo \"$line\";; esac;"
            " done < /proc/$$/status; ls -l /proc/$$/fd"));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(ran.status);
  auto value = [&](const std::string& key) {
    auto at = ran.output.find(key);
    return ran.output.substr(at + key.size(), ran.output.find('\n', at) - at - key.size());
  };
  EXPECT_EQ(value("pid="), value("group="));
  // Bits 0 to 30 are the classic signals 1 to 31 (SIGPIPE is bit 12); above them sit
  // the C library's own real-time signals, which are not ours to judge.
  auto classic = [&](const std::string& key) {
    return std::stoull(value(key), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(classic("SigIgn:\t"), 0u);
  EXPECT_EQ(classic("SigBlk:\t"), 0u);
  // The shell's listing names each descriptor's target; the host's pipe must not be one.
  struct stat pipe_stat;
  ASSERT_EQ(fstat(extra->read_end.get(), &pipe_stat), 0);
  EXPECT_EQ(ran.output.find("pipe:[" + std::to_string(pipe_stat.st_ino) + "]"), std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find(" 0 -> /dev/null"), std::string::npos) << ran.output;
}

TEST(Spawn, ExitStatusTellsCodeFromSignal) {
  struct Case {
    const char* script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, std::nullopt}},
      {"exit 3", {3, std::nullopt}},
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
      {"kill -KILL $$", {std::nullopt, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto ran = run_to_end(shell(c.script));
    ASSERT_TRUE(ran.status) << c.script;
    EXPECT_EQ(*ran.status, c.expected) << c.script;
  }
}

TEST(Spawn, MissingProgramOrFolderFailsAsAnError) {
  Command missing = shell("true");
  missing.program = "/nonexistent/tool";
  EXPECT_FALSE(run_to_end(missing).status);
  Command bad_folder = shell("true");
  bad_folder.working_folder = "/nonexistent/folder";
  EXPECT_FALSE(run_to_end(bad_folder).status);
}

TEST(Child, DroppingAnUnreapedChildKillsIt) {
  asio::io_context io;
  pid_t pid;
  {
    auto child = spawn(io.get_executor(), shell("sleep 30"));
    ASSERT_TRUE(child);
    pid = (*child)->pid();
    EXPECT_TRUE(testing::process_alive(pid));
  }
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST(Child, CancelledWaitLeavesTheChildWaitableAgain) {
  asio::io_context io;
  auto child = spawn(io.get_executor(), shell("sleep 0.3"));
  ASSERT_TRUE(child);
  asio::cancellation_signal cancel;
  std::optional<SysResult<ExitStatus>> first, second;
  asio::co_spawn(
      io, [&]() -> rt::Task<> { first = co_await (*child)->wait(); },
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  asio::steady_timer timer(io, 50ms);
  timer.async_wait([&](std::error_code) {
    cancel.emit(asio::cancellation_type::terminal);
    asio::co_spawn(
        io, [&]() -> rt::Task<> { second = co_await (*child)->wait(); }, [](std::exception_ptr) {});
  });
  io.run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->error(), asio::error::operation_aborted);
  ASSERT_TRUE(*second);
  EXPECT_TRUE((*second)->success());
}

TEST(Signals, GroupIdsOfOneOrLessAreNeverSignalled) {
  for (pid_t group : {-5, 0, 1}) {
    auto sent = signal_group(group, 0);
    ASSERT_FALSE(sent) << group;
    EXPECT_EQ(sent.error(), std::errc::invalid_argument);
    EXPECT_FALSE(signal_process(group, 0));
  }
}

TEST(GroupKillGuard, KillsTheWholeGroupWhenDroppedUnlessDisarmed) {
  TempFolder folder;
  asio::io_context io;
  auto pid_file = folder / "grandchild";
  auto script = "sleep 30 & echo $! > " + pid_file.string() + "; wait";
  auto first = spawn(io.get_executor(), shell(script));
  ASSERT_TRUE(first);
  auto grandchild = testing::wait_for_pid_file(pid_file);
  ASSERT_TRUE(grandchild);
  { GroupKillGuard guard((*first)->pid()); }
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(*grandchild); }));
  EXPECT_TRUE((*first)->wait_blocking());

  // The survivor answers SIGUSR1 once its handler is in place. A SIGKILL sent before that
  // signal would have made the process die instead, so an answer shows that none was sent.
  std::filesystem::remove(pid_file);
  const auto answer = folder / "answer";
  auto second = spawn(io.get_executor(), shell("sh -c 'trap \"echo alive > " + answer.string() +
                                               "\" USR1; echo $$ > " + pid_file.string() +
                                               "; while :; do sleep 0.05; done' & wait"));
  ASSERT_TRUE(second);
  auto survivor = testing::wait_for_pid_file(pid_file);
  ASSERT_TRUE(survivor);
  {
    GroupKillGuard guard((*second)->pid());
    guard.disarm();
  }
  ASSERT_TRUE(signal_process(*survivor, SIGUSR1));
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(answer) == "alive\n"; }));
  EXPECT_TRUE(testing::process_alive(*survivor));
  (void)signal_group((*second)->pid(), SIGKILL);
}

}  // namespace
}  // namespace quorvel::sys
