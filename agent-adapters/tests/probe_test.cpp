/*
 * Runs shell scripts as fake tools and checks both the record a probe makes of them and which
 * processes are alive afterwards. The ProbeTest fixture writes the scripts under a temporary root
 * and supplies the probe's environment and clock. run_probe drives a probe to its end, while
 * BackgroundProbe runs one on a thread of its own so that a test can move a manual clock or cancel
 * it meanwhile. Scripts write their process ids to files, and tests that act on a running tool
 * wait for such a file first, so the tool is known to have got that far.
 */
#include "agent_adapters/probe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quorvel/sys/testing.hpp"

namespace agent_adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::sys::testing::eventually;
using quorvel::sys::testing::live_group_members;
using quorvel::sys::testing::process_alive;
using quorvel::sys::testing::run_task;
using quorvel::sys::testing::TempFolder;
using quorvel::sys::testing::wait_for_pid_file;
using quorvel::sys::testing::write_script;

// The panel shows these sentences unchanged: each is pinned to its exact text.
TEST(ProbeDiagnostics, EachConstantIsItsSentence) {
  // The sentences are spelled out a second time so that an edit to a constant fails here.
  const std::pair<std::string_view, const char*> table[] = {
      {diagnostics::kNotFound, "Executable not found; install the CLI and refresh."},
      {diagnostics::kCouldNotExecute, "Could not execute version probe."},
      {diagnostics::kOutputFailed, "Version output failed."},
      {diagnostics::kDiagnosticsFailed, "Version diagnostics failed."},
      {diagnostics::kOutputExceeded, "Version output exceeded limit."},
      {diagnostics::kNotExitedCleanly, "Version probe did not exit cleanly."},
      {diagnostics::kCommandError, "Version command returned an error."},
      {diagnostics::kNotUtf8, "Version output is not UTF-8."},
      {diagnostics::kNoVersion, "Version command returned no version."},
      {diagnostics::kTimedOut, "Version probe timed out."},
      {diagnostics::kNoCompatibilityRecord,
       "Installed version has no verified transport compatibility record."},
  };
  for (const auto& [constant, sentence] : table) EXPECT_EQ(constant, sentence);
}

// A temporary PATH and HOME with fake tools in it.
class ProbeTest : public ::testing::Test {
 protected:
  // The script's path is absolute and executable, so it passes the probe's first check, and its
  // bin folder ends up first on the child's PATH.
  AdapterSpec tool(const std::string& id, const std::string& body,
                   std::optional<std::string> verified = std::nullopt) {
    AdapterSpec spec;
    spec.id = id;
    spec.name = id + " tool";
    spec.executable = write_script(root_ / "bin" / id, body);
    spec.verified_version = std::move(verified);
    return spec;
  }
  ProbeOptions options(quorvel::rt::Clock* clock = &quorvel::rt::steady_clock()) {
    ProbeOptions options;
    // Replaces the host's environment, which is the default, with an empty one, so the tool's
    // surroundings are the same on every machine. The PATH set next is what lets the scripts find
    // head, tr, cat and sleep.
    options.environment = quorvel::sys::Environment();
    options.environment.set("PATH", "/usr/bin:/bin");
    options.environment.set("HOME", (root_ / "home").string());
    options.clock = clock;
    return options;
  }
  AgentInfo run_probe(const AdapterSpec& spec) { return run_task(probe(spec, options())); }
  fs::path file(const std::string& name) { return root_ / name; }

  TempFolder root_;
};

constexpr const char* kVerified = "codex-cli 0.165.0";
constexpr auto kFailed = "probe_failed";

TEST_F(ProbeTest, EveryOutcomeOfAToolThatEnds) {
  // These sit on either side of the limit. The probe reads up to 16385 bytes per stream: 16384
  // bytes still reach the end of the output and are accepted, while the 16385th puts the stream
  // over the limit.
  const std::string a16384 = "head -c 16384 /dev/zero | tr '\\0' a";
  const std::string a16385 = "head -c 16385 /dev/zero | tr '\\0' a";
  // Cases with two faults pin the order of the checks. Size is judged before the exit status, so
  // too much output with exit 2 is "exceeded"; the exit status is judged before the text, so bad
  // UTF-8 with exit 1 is a command error. The standard input case works because cat ends at once
  // and read then fails.
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::string> verified;
    const char* status;
    std::optional<std::string> version;
    std::optional<std::string_view> diagnostic;
  } cases[] = {
      {"verified version", "printf 'codex-cli 0.165.0\\n'", kVerified, "available", kVerified,
       std::nullopt},
      {"other version", "echo codex-cli 0.166.0", kVerified, "version_mismatch",
       "codex-cli 0.166.0", diagnostics::kNoCompatibilityRecord},
      {"no verified version at all", "echo codex-cli 0.165.0", std::nullopt, "version_mismatch",
       kVerified, diagnostics::kNoCompatibilityRecord},
      {"Unicode white space trimmed", "printf '\\302\\240 codex-cli 0.165.0\\343\\200\\200\\n'",
       kVerified, "available", kVerified, std::nullopt},
      {"right text, exit 1", "echo codex-cli 0.165.0; exit 1", kVerified, kFailed, std::nullopt,
       diagnostics::kCommandError},
      {"ended by a signal", "echo codex-cli 0.165.0; kill -9 $$", kVerified, kFailed, std::nullopt,
       diagnostics::kCommandError},
      {"exactly the limit", a16384, kVerified, "version_mismatch", std::string(16384, 'a'),
       diagnostics::kNoCompatibilityRecord},
      {"one byte over on stdout", a16385, kVerified, kFailed, std::nullopt,
       diagnostics::kOutputExceeded},
      {"one byte over on stderr", "echo v1; " + a16385 + " >&2", kVerified, kFailed, std::nullopt,
       diagnostics::kOutputExceeded},
      {"over the limit and an error", a16385 + "; exit 2", kVerified, kFailed, std::nullopt,
       diagnostics::kOutputExceeded},
      {"white space only", "printf '  \\n\\t \\n'", kVerified, kFailed, std::nullopt,
       diagnostics::kNoVersion},
      {"not UTF-8", "printf 'v\\377\\n'", kVerified, kFailed, std::nullopt, diagnostics::kNotUtf8},
      {"not UTF-8 and an error", "printf 'v\\377\\n'; exit 1", kVerified, kFailed, std::nullopt,
       diagnostics::kCommandError},
      {"stderr is ignored", "echo noise >&2; echo v2", std::nullopt, "version_mismatch", "v2",
       diagnostics::kNoCompatibilityRecord},
      {"standard input is at its end", "cat; read line || echo input-ended", std::nullopt,
       "version_mismatch", "input-ended", diagnostics::kNoCompatibilityRecord},
      {"argument is --version", "echo \"$#:$1\"", std::nullopt, "version_mismatch", "1:--version",
       diagnostics::kNoCompatibilityRecord},
      {"folder first on PATH", "echo \"$PATH\"", std::nullopt, "version_mismatch",
       (root_ / "bin").string() + ":/usr/bin:/bin", diagnostics::kNoCompatibilityRecord},
  };
  for (const auto& c : cases) {
    // The id is the same in each case, so the script at bin/codex is rewritten for every run.
    auto info = run_probe(tool("codex", c.body, c.verified));
    EXPECT_EQ(info.id, "codex") << c.label;
    EXPECT_EQ(info.name, "codex tool") << c.label;
    EXPECT_EQ(info.status, c.status) << c.label;
    EXPECT_EQ(info.version, c.version) << c.label;
    EXPECT_EQ(info.diagnostic, c.diagnostic) << c.label;
    // Validation and capabilities follow from the status, so they are derived here instead of
    // being listed in the table.
    const bool verified = info.status == std::string("available");
    EXPECT_EQ(info.validation, verified                              ? "verified"
                               : info.status == std::string(kFailed) ? "failed"
                                                                     : "unverified")
        << c.label;
    EXPECT_EQ(info.capabilities,
              verified ? std::vector<std::string>{"stdio"} : std::vector<std::string>{})
        << c.label;
  }
}

TEST_F(ProbeTest, ToolsThatCannotRunStartNothingOrFailToExecute) {
  write_script(file("bin/plain"), "echo v1");
  // Takes the execute bits away again, leaving a regular file that is_executable refuses.
  fs::permissions(file("bin/plain"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(file("bin/folder"));
  // The first four are refused before anything is spawned: the bare "claude" for being relative,
  // the others by is_executable. The last one passes both checks and fails only in the spawn,
  // hence its different status.
  struct Case {
    fs::path executable;
    const char* status;
    std::string_view diagnostic;
  } cases[] = {
      {"claude", "not_found", diagnostics::kNotFound},
      {file("bin/absent"), "not_found", diagnostics::kNotFound},
      {file("bin/plain"), "not_found", diagnostics::kNotFound},
      {file("bin/folder"), "not_found", diagnostics::kNotFound},
      {write_script(file("bin/bad_interpreter"), ""), kFailed, diagnostics::kCouldNotExecute},
  };
  // The interpreter line names nothing that exists, so the start itself fails.
  quorvel::sys::testing::write_file(file("bin/bad_interpreter"), "#!/nonexistent/sh\n", 0755);
  for (const auto& c : cases) {
    AdapterSpec spec{"claude", "Claude Code", c.executable, {}, std::nullopt};
    auto info = run_probe(spec);
    EXPECT_EQ(info.status, c.status) << c.executable;
    EXPECT_EQ(info.diagnostic, c.diagnostic) << c.executable;
    EXPECT_EQ(info.version, std::nullopt);
    // The early return keeps the default "unverified"; a failed spawn goes through failed_record,
    // which sets "failed".
    EXPECT_EQ(info.validation, c.status == std::string("not_found") ? "unverified" : "failed");
  }
}

TEST_F(ProbeTest, AToolThatNeverStopsWritingIsAnsweredPromptlyAndKilled) {
  // The tool holds standard error open and blocks on its full standard output, so
  // waiting for either pipe's end would last until the time limit.
  auto spec = tool("codex", "echo $$ > " + file("pid").string() + "; exec cat /dev/zero");
  auto started = std::chrono::steady_clock::now();
  auto info = run_probe(spec);
  // Two seconds is well under the probe's five-second limit, so a pass means that the size of the
  // output decided the answer, not the time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(info.diagnostic, diagnostics::kOutputExceeded);
  // The shell's exec keeps its process id for cat, so this is the tool's own pid and also the id
  // of its process group.
  auto pid = wait_for_pid_file(file("pid"));
  ASSERT_TRUE(pid);
  // No polling is needed: the probe returns only after it has killed the group and reaped the
  // tool, which is the group's one process here.
  EXPECT_TRUE(live_group_members(*pid).empty());
}

// Runs a probe on a thread of its own under a manual clock.
class BackgroundProbe {
 public:
  // probe takes the spec by reference and the coroutine goes on after this constructor returns, so
  // it is given the member copy, not the caller's object.
  BackgroundProbe(const AdapterSpec& spec, ProbeOptions options) : spec_(spec) {
    asio::co_spawn(
        io_, probe(spec_, std::move(options)),
        asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e, AgentInfo info) {
          // Failures are meant to arrive inside the record. An exception here would leave
          // io_.run() on the background thread and end the test program.
          if (e) std::rethrow_exception(e);
          result_.set_value(std::move(info));
        }));
    // Started after co_spawn, because run() returns at once when the io_context has no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BackgroundProbe() {
    // run() returns when the probe has finished, so the join keeps the members alive for as long
    // as the probe uses them.
    if (thread_.joinable()) thread_.join();
  }
  // To be called once per object: a promise hands out its future a single time and throws on a
  // second request.
  std::future<AgentInfo> result() { return result_.get_future(); }
  void cancel() {
    // A cancellation_signal is not thread-safe, so the emit is posted to the thread that runs the
    // probe.
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }

 private:
  AdapterSpec spec_;
  asio::io_context io_;
  asio::cancellation_signal cancel_;
  std::promise<AgentInfo> result_;
  std::thread thread_;
};

TEST_F(ProbeTest, TimeLimitKillsAToolThatIgnoresItAndEverythingInItsGroup) {
  // The tool prints a version and exits, but a child that ignores SIGTERM keeps the
  // output pipe open: the outputs never end within the limit.
  auto spec = tool("codex",
                   "sh -c 'trap \"\" TERM; echo $$ > " + file("pid").string() +
                       "; sleep 30' & echo codex-cli 0.165.0; exit 0",
                   kVerified);
  // The probe's five seconds pass only when the test advances this clock, so real delays on a slow
  // machine cannot trigger the limit.
  quorvel::rt::ManualClock clock;
  BackgroundProbe background(spec, options(&clock));
  auto result = background.result();
  // This is the pid of the inner shell, the one that ignores SIGTERM. Waiting for it makes sure
  // that the stray is running before time is moved.
  auto stray = wait_for_pid_file(file("pid"));
  ASSERT_TRUE(stray);
  // The tool itself may long have exited by now, but the stray holds the pipes open and the manual
  // clock stands still, so there must be no answer yet.
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  // 4900 ms is just short of the limit; the 100 ms added below bring the total to exactly 5000.
  clock.advance(4900ms);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  clock.advance(100ms);
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  auto info = result.get();
  EXPECT_EQ(info.status, kFailed);
  EXPECT_EQ(info.diagnostic, diagnostics::kTimedOut);
  EXPECT_EQ(info.version, std::nullopt);
  // The probe can reap only its own child. The stray is killed with the group but is reaped by
  // another process, so its pid may linger for a moment.
  EXPECT_TRUE(eventually([&] { return !process_alive(*stray); }));
}

TEST_F(ProbeTest, CancellingTheCallerKillsTheWholeGroup) {
  // $! is the pid of the background sleep, a child of the tool, so seeing it die shows that the
  // signal reached the group and not just the tool.
  auto spec = tool("codex", "sleep 30 & echo $! > " + file("pid").string() + "; sleep 30");
  BackgroundProbe background(spec, options());
  auto result = background.result();
  auto grandchild = wait_for_pid_file(file("pid"));
  ASSERT_TRUE(grandchild);
  background.cancel();
  // The wait is shorter than both the sleeps and the probe's time limit, which runs on the real
  // clock here.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  // Cancellation does not throw inside the probe, so even a cancelled caller gets an ordinary
  // failed record.
  EXPECT_EQ(result.get().status, kFailed);
  EXPECT_TRUE(eventually([&] { return !process_alive(*grandchild); }));
}

TEST_F(ProbeTest, DestroyingAProbeHalfWayKillsTheWholeGroup) {
  auto spec = tool("codex", "echo $$ > " + file("tool").string() + "; sleep 30 & echo $! > " +
                                file("pid").string() + "; sleep 30");
  // Declared outside the block because they are checked after the io_context, and the probe with
  // it, is gone.
  std::optional<pid_t> tool_pid, grandchild;
  {
    asio::io_context io;
    // The handler does nothing, since the probe is destroyed before it can complete.
    asio::co_spawn(io, probe(spec, options()), [](std::exception_ptr, AgentInfo) {});
    asio::steady_timer poll(io);
    std::function<void()> wait_for_tool = [&] {
      poll.expires_after(10ms);
      poll.async_wait([&](std::error_code) {
        // The shell creates the file before echo writes to it, so an existing but empty file means
        // that the pid is still to come.
        if (fs::exists(file("pid")) && !quorvel::sys::testing::read_file(file("pid")).empty()) {
          io.stop();  // the probe stays suspended; the io_context's end destroys it
        } else {
          wait_for_tool();
        }
      });
    };
    wait_for_tool();
    // Returns through stop() while the probe is still waiting for the tool's output; the timer and
    // the probe share this one thread.
    io.run();
    tool_pid = wait_for_pid_file(file("tool"));
    grandchild = wait_for_pid_file(file("pid"));
    ASSERT_TRUE(tool_pid && grandchild);
    EXPECT_TRUE(process_alive(*grandchild));
  }
  // Checked without polling, as dropping the probe reaps the tool before the block ends. The
  // grandchild is reaped by another process, so the next check polls.
  EXPECT_FALSE(process_alive(*tool_pid));
  EXPECT_TRUE(eventually([&] { return !process_alive(*grandchild); }));
}

TEST_F(ProbeTest, SuccessLeavesTheToolsOwnBackgroundWorkRunning) {
  // The background sleep sends its outputs to /dev/null. If it kept the pipes, they would not end
  // when the tool exits and the probe would run into its time limit.
  auto spec = tool(
      "codex",
      "sleep 30 >/dev/null 2>&1 & echo $! > " + file("pid").string() + "; echo codex-cli 0.165.0",
      kVerified);
  auto info = run_probe(spec);
  EXPECT_EQ(info.status, "available");
  auto background = wait_for_pid_file(file("pid"));
  ASSERT_TRUE(background);
  // A successful probe disarms its group without sending a signal, so work that the tool left
  // behind goes on.
  EXPECT_TRUE(process_alive(*background));
  // Cleans up by hand, as the sleep would otherwise outlive the test by up to thirty seconds.
  kill(*background, SIGKILL);
}

}  // namespace
}  // namespace agent_adapters
