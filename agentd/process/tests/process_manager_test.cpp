#include "agentd/process/process_manager.hpp"

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "agentd/process/errors.hpp"
#include "agentd/process/orphaned_groups.hpp"
#include "agentd/types/uuid.hpp"
#include "process_fixture.hpp"
#include "quorvel/sys/child.hpp"
#include "quorvel/sys/process_identity.hpp"

namespace agentd::process {
namespace {

using namespace testing;

std::string output_of(Managed& managed, std::string_view stream) {
  std::lock_guard lock(managed.output_mutex);
  std::string text;
  for (const auto& chunk : managed.output.chunks) {
    if (chunk.stream == stream) text += chunk.data;
  }
  return text;
}

TEST_F(ProcessTest, StartThenStopRecordsAndReportsEachStateInOrder) {
  auto info = start(agent("exec sleep 30"));
  EXPECT_EQ(info.process_id.size(), 36u);
  EXPECT_EQ(info.generation.size(), 36u);
  EXPECT_NE(info.process_id, info.generation);
  EXPECT_EQ(info.agent_id, "mirel");
  EXPECT_EQ(info.owner_device_id, kOwner);
  EXPECT_EQ(info.state, "running");
  EXPECT_EQ(info.started_at.size(), 24u);
  EXPECT_EQ(info.exit_code, std::nullopt);
  ASSERT_TRUE(info.pid);
  auto stat = quorvel::sys::testing::proc_stat(*info.pid);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->group, static_cast<pid_t>(*info.pid));
  EXPECT_EQ(store_->process(info.process_id)->value_or(types::ProcessInfo{}), info);
  EXPECT_EQ(event_states(info.process_id), (std::vector<std::string>{"running"}));

  auto stopped = stop(info);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_EQ(stopped->exit_code, std::nullopt);  // ended by SIGTERM
  EXPECT_EQ(event_states(info.process_id),
            (std::vector<std::string>{"running", "stopping", "exited"}));
  EXPECT_EQ(store_->process(info.process_id)->value_or(types::ProcessInfo{}), *stopped);
  EXPECT_FALSE(process_alive(*info.pid));

  // A finished record is returned at once, with no further report.
  auto again = stop(info);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *stopped);
  EXPECT_EQ(event_states(info.process_id).size(), 3u);
}

TEST_F(ProcessTest, TheIdentifiersAreDrawnFromTheManagersRandomSource) {
  quorvel::rt::SeededRandom random(3);
  make_manager(&quorvel::rt::steady_clock(), &random);
  auto info = start(agent("exec sleep 30"));
  quorvel::rt::SeededRandom same(3);
  EXPECT_EQ(info.process_id, types::new_uuid_v4(same));
  EXPECT_EQ(info.generation, types::new_uuid_v4(same));
  ASSERT_TRUE(stop(info));
  manager_.reset();  // before the source goes
}

TEST_F(ProcessTest, AgentRunsInTheChosenFolderWithItsArgumentsAndItsFolderOnPath) {
  auto spec = agent("pwd; echo \"$*\"; echo \"$PATH\"; echo oops >&2", {"--a", "b c"});
  auto info = start(spec);
  auto finished = wait_finished(info);
  EXPECT_EQ(finished.exit_code, 0);
  auto managed = *manager_->managed(info.process_id, info.generation);
  EXPECT_EQ(output_of(*managed, "stdout"),
            std::filesystem::canonical(root_.path()).string() + "\n--a b c\n" +
                spec.executable.parent_path().string() + ":/usr/bin:/bin\n");
  EXPECT_EQ(output_of(*managed, "stderr"), "oops\n");
  std::lock_guard lock(managed->output_mutex);
  EXPECT_EQ(managed->output.open, 0u);
}

TEST_F(ProcessTest, ExitCodeIsKeptOnlyForANormalExit) {
  struct Case {
    const char* body;
    std::optional<std::int32_t> exit_code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", std::nullopt}};
  for (const auto& c : cases) {
    auto info = start(agent(c.body));
    auto finished = wait_finished(info);
    EXPECT_EQ(finished.state, "exited") << c.body;
    EXPECT_EQ(finished.exit_code, c.exit_code) << c.body;
    EXPECT_EQ(event_states(info.process_id), (std::vector<std::string>{"running", "exited"}));
  }
}

TEST_F(ProcessTest, AnAgentIgnoringSigtermIsKilledWithItsGroupAfterTheGrace) {
  auto info =
      start(agent("trap '' TERM; sh -c 'trap \"\" TERM; echo $$ > " + file("child").string() +
                  "; while :; do sleep 0.1; done' & "
                  "while :; do sleep 0.1; done"));
  auto child = wait_for_pid_file(file("child"));
  ASSERT_TRUE(child);
  auto began = std::chrono::steady_clock::now();
  auto stopped = stop(info);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_EQ(stopped->exit_code, std::nullopt);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(live_group_members(*info.pid).empty());
  EXPECT_FALSE(process_alive(*child));
}

TEST_F(ProcessTest, AStrayDescendantHoldingThePipesDoesNotHoldTheEnd) {
  // The stray leaves the group (setsid) and keeps standard output and error open.
  const std::string stray_file = file("stray").string();
  auto info = start(agent("setsid sh -c 'echo $$ > " + stray_file + "; exec sleep 30' & " +
                          "while [ ! -s " + stray_file + " ]; do sleep 0.01; done; " +
                          "echo started; exit 0"));
  auto stray = wait_for_pid_file(file("stray"));
  ASSERT_TRUE(stray);
  auto began = std::chrono::steady_clock::now();
  auto finished = wait_finished(info, 8000ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(finished.state, "exited");
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_LT(took, 5s);  // two drains of two seconds at most, one after the other
  auto managed = *manager_->managed(info.process_id, info.generation);
  {
    std::lock_guard lock(managed->output_mutex);
    EXPECT_EQ(managed->output.open, 0u);
  }
  EXPECT_EQ(output_of(*managed, "stdout"), "started\n");
  kill(*stray, SIGKILL);
}

TEST_F(ProcessTest, AStrayDescendantWritingWithoutPauseDoesNotHoldTheEnd) {
  // Its output keeps the drains busy, so their abort after the grace lands between reads.
  const std::string stray_file = file("stray").string();
  auto info = start(agent("setsid sh -c 'echo $$ > " + stray_file + "; exec yes' & " +
                          "while [ ! -s " + stray_file + " ]; do sleep 0.01; done; exit 0"));
  auto stray = wait_for_pid_file(file("stray"));
  ASSERT_TRUE(stray);
  auto finished = wait_finished(info, 8000ms);
  kill(*stray, SIGKILL);
  EXPECT_EQ(finished.state, "exited");
  EXPECT_EQ(finished.exit_code, 0);
}

TEST_F(ProcessTest, StoppingARecordAlreadyStoppingOnlyWaits) {
  auto info = start(
      agent("trap '' TERM; echo $$ > " + file("ready").string() + "; while :; do sleep 0.1; done"));
  ASSERT_TRUE(wait_for_pid_file(file("ready")));  // the trap is set
  auto first = asio::co_spawn(runtime_.executor(), manager_->stop(info.process_id, info.generation),
                              asio::use_future);
  ASSERT_TRUE(eventually([&] {
    return manager_->get(info.process_id, info.generation)->state == "stopping";
  })) << manager_->get(info.process_id, info.generation)->state;
  auto second = stop(info);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state, "exited");
  EXPECT_EQ(first.get(), second);
  EXPECT_EQ(event_states(info.process_id),
            (std::vector<std::string>{"running", "stopping", "exited"}));
}

// A stop is answered, and recorded as done, on the strength of the process's final state:
// that state must be stored first. Were it only in memory, a host killed after recording
// the stop would leave a record still "running", which the next host reads as "lost", and
// the stop's replay would then report a process that it ended as lost.
TEST_F(ProcessTest, AStopIsAnsweredOnlyOnceTheFinalStateIsStored) {
  auto info = start(agent("exec sleep 30"));
  auto managed = manager_->managed(info.process_id, info.generation);
  ASSERT_TRUE(managed);
  // Another connection holds the database's write lock, so the final record must wait.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file("host.sqlite3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto stopping = asio::co_spawn(
      runtime_.executor(), manager_->stop(info.process_id, info.generation), asio::use_future);
  // Meanwhile other events of the process (a device attaching, a revocation check) wake
  // whoever waits on it.
  std::atomic<bool> done = false;
  std::thread events([&] {
    while (!done) {
      (*managed)->notify.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  });
  const bool answered_while_locked = stopping.wait_for(700ms) == std::future_status::ready;
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  const auto stopped = stopping.get();
  done = true;
  events.join();
  EXPECT_FALSE(answered_while_locked) << "the stop was answered before its final state was stored";
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_EQ(store_->process(info.process_id)->value_or(types::ProcessInfo{}), *stopped);
}

TEST_F(ProcessTest, LookUpsTellAnUnknownProcessFromAStaleGeneration) {
  auto info = start(agent("exit 0"));
  EXPECT_EQ(manager_->get("no-such-process", info.generation).error(), errors::process_not_owned());
  EXPECT_EQ(manager_->get(info.process_id, "other-generation").error(), errors::generation_stale());
  EXPECT_EQ(block_on(manager_->stop(info.process_id, "other-generation")).error(),
            errors::generation_stale());
  EXPECT_TRUE(manager_->get(info.process_id, info.generation));
}

TEST_F(ProcessTest, AtMostEightLiveProcessesAndANinthStartsNothing) {
  std::vector<types::ProcessInfo> live;
  for (int i = 0; i < 8; ++i) live.push_back(start(agent("exec sleep 30")));
  const auto children = quorvel::sys::testing::children_of(::getpid());
  auto ninth = manager_->start(agent("exec sleep 30"), kOwner, root_.path());
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), errors::too_many_processes());
  EXPECT_EQ(manager_->entry_count_ForTest(), 8u);
  // A start spawns before it returns, so a ninth agent would already be a child here, and
  // one that lives as long as the eight.
  EXPECT_EQ(quorvel::sys::testing::children_of(::getpid()), children);

  ASSERT_TRUE(stop(live[0]));
  EXPECT_TRUE(manager_->start(agent("exit 0"), kOwner, root_.path()));
}

TEST_F(ProcessTest, AStartKeepsTheSixtyThreeNewestFinishedEntries) {
  // A fixed wall clock gives every record the same start time: the process id decides.
  quorvel::rt::ManualClock clock;
  make_manager(&clock);
  auto spec = agent("exit 0");
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    auto info = start(spec);
    ids.push_back(info.process_id);
    wait_finished(info);
    // Before each start at most 63 entries were finished: nothing is pruned.
    EXPECT_EQ(manager_->entry_count_ForTest(), static_cast<std::size_t>(i + 1));
  }
  std::sort(ids.begin(), ids.end());
  auto next = start(spec);
  EXPECT_EQ(manager_->entry_count_ForTest(), 64u);
  EXPECT_EQ(manager_->get(ids[0], "").error(), errors::process_not_owned());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    EXPECT_NE(manager_->get(ids[i], "").error(), errors::process_not_owned());
  }
  wait_finished(next);
}

TEST_F(ProcessTest, FailedFirstSaveStopsTheAgentAndReportsItFailed) {
  ASSERT_FALSE(store_->fail_while_holding_connection_ForTest());
  auto started = manager_->start(agent("echo $$ > " + file("pid").string() + "; exec sleep 30"),
                                 kOwner, root_.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), errors::metadata_failed_on_start());
  EXPECT_EQ(manager_->entry_count_ForTest(), 0u);
  std::lock_guard lock(events_mutex_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].state, "failed");
  ASSERT_TRUE(events_[0].pid);
  EXPECT_TRUE(live_group_members(*events_[0].pid).empty());
}

TEST_F(ProcessTest, SpawnFailureIsProcessFailed) {
  auto bad_folder = manager_->start(agent("exit 0"), kOwner, root_ / "missing");
  EXPECT_EQ(bad_folder.error(), errors::spawn_failed());
  agent_adapters::AdapterSpec missing{"mirel", "Mirel", root_ / "nothing", {}, std::nullopt};
  EXPECT_EQ(manager_->start(missing, kOwner, root_.path()).error(), errors::spawn_failed());
}

TEST_F(ProcessTest, ShutdownStopsEveryLiveProcessInTurn) {
  std::vector<types::ProcessInfo> started;
  for (int i = 0; i < 3; ++i) started.push_back(start(agent("exec sleep 30")));
  EXPECT_TRUE(block_on(manager_->shutdown()));
  for (const auto& info : started) {
    EXPECT_EQ(manager_->get(info.process_id, info.generation)->state, "exited");
    EXPECT_EQ(event_states(info.process_id),
              (std::vector<std::string>{"running", "stopping", "exited"}));
  }
}

TEST_F(ProcessTest, AnAgentsGroupLeaderIsKeptFromItsStartToItsEnd) {
  auto info = start(agent("exec sleep 30"));
  auto leaders = store_->group_leaders();
  ASSERT_TRUE(leaders);
  ASSERT_EQ(leaders->size(), 1u);
  EXPECT_EQ((*leaders)[0].process_id, info.process_id);
  EXPECT_EQ((*leaders)[0].pid, static_cast<std::int64_t>(*info.pid));
  EXPECT_EQ(quorvel::sys::identify_process(static_cast<pid_t>(*info.pid))->start_ticks,
            static_cast<std::uint64_t>((*leaders)[0].start_ticks));
  ASSERT_TRUE(stop(info));
  EXPECT_TRUE(store_->group_leaders()->empty());
}

// What a host killed outright leaves: groups whose leaders it recorded. A group is ended
// when its leader is still the recorded process, and when the leader is gone altogether
// (an agent that read its input ended with its host, and its helper runs on in its
// group). A pid now naming another process (here: a recorded start time that differs),
// or a record of another boot, is left alone.
TEST_F(ProcessTest, OrphanedGroupsAreEndedUnlessTheirPidNamesAnotherProcess) {
  auto spawn = [&](const std::string& script) {
    quorvel::sys::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdin_mode = quorvel::sys::Stdio::Pipe;
    auto child = quorvel::sys::spawn(runtime_.executor(), command);
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  // A leader with a helper in its group; the helper's pid.
  auto spawn_with_helper = [&](const std::string& name, const std::string& leader_then) {
    const auto helper_file = file(name);
    auto leader = spawn("sleep 30 & echo $! > " + helper_file.string() + "; " + leader_then);
    auto helper = wait_for_pid_file(helper_file);
    EXPECT_TRUE(helper);
    return std::pair{std::move(leader), helper.value_or(0)};
  };
  auto save = [&](const std::string& process_id, pid_t pid, std::int64_t tick_shift,
                  std::optional<std::string> boot = std::nullopt) {
    auto identity = quorvel::sys::identify_process(pid);
    ASSERT_TRUE(identity);
    ASSERT_TRUE(store_->save_group_leader(store::GroupLeader{
        process_id, pid, static_cast<std::int64_t>(identity->start_ticks) + tick_shift,
        boot.value_or(identity->boot_id)}));
  };

  auto [orphan, orphan_helper] = spawn_with_helper("orphan", "exec sleep 30");
  ASSERT_TRUE(record_group_leader(*store_, "orphan", orphan->pid()));
  // Its leader ends (and is reaped) once its input closes; the helper stays behind.
  auto [departed, departed_helper] = spawn_with_helper("departed", "exec cat");
  ASSERT_TRUE(record_group_leader(*store_, "departed", departed->pid()));
  departed->stdin_pipe.reset();
  ASSERT_TRUE(departed->wait_blocking());
  ASSERT_TRUE(process_alive(departed_helper));
  auto stranger = spawn("exec sleep 30");
  ASSERT_NO_FATAL_FAILURE(save("reused", stranger->pid(), -1));
  auto [earlier_boot, earlier_boot_helper] = spawn_with_helper("earlier-boot", "exec sleep 30");
  ASSERT_NO_FATAL_FAILURE(save("earlier boot", earlier_boot->pid(), 0, "another boot"));

  ASSERT_TRUE(end_orphaned_groups(*store_));
  EXPECT_TRUE(
      eventually([&] { return !process_alive(orphan->pid()) && !process_alive(orphan_helper); }));
  EXPECT_TRUE(eventually([&] { return !process_alive(departed_helper); }));
  EXPECT_TRUE(process_alive(stranger->pid()));
  EXPECT_TRUE(process_alive(earlier_boot->pid()));
  EXPECT_TRUE(process_alive(earlier_boot_helper));
  EXPECT_TRUE(store_->group_leaders()->empty());
  (void)quorvel::sys::signal_group(earlier_boot->pid(), SIGKILL);
}

TEST_F(ProcessTest, DroppingTheManagerKillsEveryGroup) {
  std::vector<std::pair<pid_t, pid_t>> groups;  // (agent, its background child)
  for (int i = 0; i < 2; ++i) {
    auto pid_file = file("child" + std::to_string(i));
    auto info = start(agent("sleep 30 & echo $! > " + pid_file.string() + "; wait"));
    auto child = wait_for_pid_file(pid_file);
    ASSERT_TRUE(child);
    groups.emplace_back(static_cast<pid_t>(*info.pid), *child);
  }
  manager_.reset();
  for (auto [agent_pid, child] : groups) {
    EXPECT_TRUE(eventually([&] { return live_group_members(agent_pid).empty(); }));
    EXPECT_FALSE(process_alive(child));
  }
}

}  // namespace
}  // namespace agentd::process
