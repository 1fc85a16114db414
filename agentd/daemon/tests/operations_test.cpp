/*
 * Runs the daemon's agent, process and device operations end to end, with small scripts standing
 * in for the agent tools and a SQLite store in a temporary folder. The fixture writes the tools,
 * opens the daemon and pairs one device; tests then start and stop real child processes through
 * it. They judge the outcome by returned records, by events drained from a receiver, by counted
 * probes and by the operating system's view of a process. Time moves when a test advances the
 * manual clock, so expiry, deadlines and the stop grace need no real waiting.
 */
#include <signal.h>
#include <sqlite3.h>

#include <thread>

#include "agent_adapters/production_specs.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/store/store.hpp"
#include "daemon_fixture.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/fake_tools.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using testing::event_names;
using types::TesselError;

// Prepares the tools, environment and device that the tests below share. The order in SetUp
// matters: daemon() opens on its first call with whatever environment_, agent_specs_ and specs_
// hold then, so all three must be set before the grant at the end triggers it.
class AgentOperationsTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    bin_ = folder_ / "bin";
    work_ = folder_ / "work";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(work_);
    // The two versions are chosen for their outcomes: this codex is verified, this claude is a
    // version mismatch. No mirel is written, so the third agent reads as not found.
    quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
    quorvel::sys::testing::write_fake_tool(bin_, "claude", "2.0.0 (Claude Code)");
    environment_ = quorvel::sys::testing::fake_environment(bin_, folder_ / "home");
    agent_specs_ = AgentSpecs::from_environment;
    specs_ = production_specs(environment_);
    ASSERT_TRUE(daemon().store().grant("dev", "Dev", std::vector<std::string>{"session", "view"}));
  }

  // An empty cwd is replaced by the work folder, so a test of an empty working directory cannot go
  // through this helper.
  types::Result<types::ProcessInfo> start(const std::string& operation, std::string agent = "codex",
                                          std::string cwd = "", std::string device = "dev") {
    if (cwd.empty()) cwd = work_.string();
    return await(daemon().start_process(device, operation, agent, cwd));
  }
  // Sends the record's own generation along with its process_id; a stop that names another
  // generation is refused.
  types::Result<types::ProcessInfo> stop(const std::string& operation,
                                         const types::ProcessInfo& record) {
    return await(daemon().stop_process("dev", operation, record.process_id, record.generation));
  }

  std::filesystem::path bin_;
  std::filesystem::path work_;
};

TEST_F(AgentOperationsTest, FreshSnapshotProbesOnceAndListsAgentsInTableOrder) {
  auto snapshot = await(daemon().snapshot());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->revision, "1");  // the probe's "agent-status-changed"
  ASSERT_EQ(snapshot->agents.size(), 3u);
  EXPECT_EQ(snapshot->agents[0].id, "claude");
  EXPECT_EQ(snapshot->agents[0].status, "version_mismatch");
  EXPECT_EQ(snapshot->agents[1].id, "codex");
  EXPECT_EQ(snapshot->agents[1].validation, "verified");
  EXPECT_EQ(snapshot->agents[2].id, "mirel");
  EXPECT_EQ(snapshot->agents[2].status, "not_found");
  EXPECT_EQ(snapshot->pairing.state, "idle");
  EXPECT_EQ(snapshot->devices.size(), 1u);
  EXPECT_EQ(snapshot->status.network.state, "starting");
  auto json = types::to_json_value(*snapshot);
  EXPECT_TRUE(json["revision"].is_string());
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // The keys are compared in iteration order, so this pins the order of the fields in the JSON as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"service_instance", "revision", "status", "agents",
                                            "devices", "processes", "pairing", "settings"}));
}

TEST_F(AgentOperationsTest, CacheAnswersUntilAForcedRefreshOrItsExpiry) {
  // The receiver must exist before the first listing to see its event. event_names empties the
  // queue, so each later check sees just what happened since the one before.
  auto receiver = daemon().subscribe();
  ASSERT_TRUE(await(daemon().list_agents(AgentListing::cached)));
  ASSERT_TRUE(await(daemon().list_agents(AgentListing::cached)));
  EXPECT_EQ(quorvel::sys::testing::probe_count(bin_, "codex"), 1);
  EXPECT_EQ(event_names(receiver), std::vector<std::string>{"agent-status-changed"});

  ASSERT_TRUE(await(daemon().list_agents(AgentListing::discovered)));
  EXPECT_EQ(quorvel::sys::testing::probe_count(bin_, "codex"), 2);
  EXPECT_EQ(event_names(receiver), std::vector<std::string>{"agent-status-changed"});

  // The age counts from the forced refresh above, and on the manual clock it is now exactly 300
  // seconds: the cache has already expired at that age, not just beyond it.
  clock_.advance(300s);
  ASSERT_TRUE(await(daemon().list_agents(AgentListing::cached)));
  EXPECT_EQ(quorvel::sys::testing::probe_count(bin_, "codex"), 3);
}

TEST_F(AgentOperationsTest, ANewlyInstalledToolIsFoundByTheNextFreshProbe) {
  // Index 2 is mirel, as the agents are listed in the order claude, codex, mirel. Once installed
  // it becomes a version mismatch, which is enough to show that the tool was found.
  ASSERT_EQ((*await(daemon().list_agents(AgentListing::cached)))[2].status, "not_found");
  quorvel::sys::testing::write_fake_tool(bin_, "mirel", "mirel 1.0");
  EXPECT_EQ((*await(daemon().list_agents(AgentListing::cached)))[2].status,
            "not_found");  // from the cache
  EXPECT_EQ((*await(daemon().list_agents(AgentListing::discovered)))[2].status, "version_mismatch");
}

// The RPC deadline drops a listing while a probe runs: the probe's record then reads
// "timed out", and none of it may reach the cache or the subscribers.
TEST_F(AgentOperationsTest, AListingDroppedByItsDeadlineCachesAndAnnouncesNothing) {
  const auto probing = folder_ / "probing";
  // The shell writes its own process identifier, and exec then turns that same process into the
  // sleep, so the file names the process that is really holding up the probe.
  quorvel::sys::testing::write_script(
      bin_ / "codex", "if [ \"$1\" = --version ]; then echo $$ > '" + probing.string() +
                          "'; exec sleep 30; fi\nexec cat");
  auto receiver = daemon().subscribe();
  auto listing = asio::co_spawn(
      asio::make_strand(runtime_->executor()),
      quorvel::rt::with_timeout(clock_, 10s, daemon().list_agents(AgentListing::discovered)),
      asio::use_future);
  // Waiting for the file proves that the probe is running before the clock moves. Otherwise the
  // deadline could drop the listing before it had started anything, and the test would pass
  // without covering the case.
  const auto prober = quorvel::sys::testing::wait_for_pid_file(probing);
  ASSERT_TRUE(prober);
  clock_.advance(10s);
  EXPECT_FALSE(listing.get().has_value());  // the deadline came first
  // The events are checked after the probe's process group is gone, so a record produced by its
  // end has had its chance to leak out.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] { return quorvel::sys::testing::live_group_members(*prober).empty(); }));
  EXPECT_TRUE(event_names(receiver).empty());
  auto cached = daemon().store().cached_agents();
  ASSERT_TRUE(cached);
  // The outer result says that the store could be read; the empty optional inside it says that no
  // listing was saved.
  EXPECT_EQ(*cached, std::nullopt);

  // The next listing finds no cache and probes again.
  quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
  auto listed = await(daemon().list_agents(AgentListing::cached));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ((*listed)[1].validation, "verified");
  EXPECT_EQ(event_names(receiver), std::vector<std::string>{"agent-status-changed"});
}

TEST_F(AgentOperationsTest, StartIsIdempotentPerOperationIdentifier) {
  auto first = start("op-1");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->state, "running");
  EXPECT_EQ(first->owner_device_id, "dev");
  auto again = start("op-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->process_id, first->process_id);
  // The equal process_id could be a mere replay of the answer; the count shows that the second
  // request launched no further process.
  EXPECT_EQ(daemon().status_unlocked().active_processes, 1u);
  // "/" is an existing absolute directory, so the refusal comes from reusing op-1 with different
  // arguments and not from the folder check.
  EXPECT_EQ(
      start("op-1", "codex", "/").error(),
      TesselError::create("conflict", "Operation ID was already used for a different request."));
  // A running codex shows as "running" in agent lists.
  EXPECT_EQ((*await(daemon().list_agents(AgentListing::cached)))[1].status, "running");
}

TEST_F(AgentOperationsTest, StartRefusalsInTheirOrder) {
  std::filesystem::path file = work_ / "file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string operation, agent, cwd, device;
    std::string code, message;
  };
  // The unpaired device also sends a bad folder, and getting "unauthorized" shows which check
  // comes first. The NUL rows give explicit lengths, 2 and 11, because a plain literal would end
  // at the NUL and leave a valid folder that starts normally.
  const Case cases[] = {
      {"bad operation id", "", "codex", work_.string(), "dev", "invalid_params",
       "Identifier is empty, too long or contains control characters."},
      {"unpaired device (before the folder check)", "op", "codex", "relative", "stranger",
       "unauthorized", ""},
      {"relative folder", "op-a", "codex", "relative", "dev", "invalid_params",
       "Working directory must be an existing absolute directory."},
      {"folder is a file", "op-b", "codex", file.string(), "dev", "invalid_params",
       "Working directory must be an existing absolute directory."},
      {"the root with a NUL byte after it", "op-n1", "codex", std::string("/\0", 2), "dev",
       "invalid_params", "Working directory must be an existing absolute directory."},
      {"a folder, a NUL byte and a way out of it", "op-n2", "codex",
       work_.string() + std::string("\0/../../etc", 11), "dev", "invalid_params",
       "Working directory must be an existing absolute directory."},
      {"unknown agent", "op-c", "nope", work_.string(), "dev", "agent_not_found",
       "Unknown Agent identifier."},
      {"unverified version", "op-d", "claude", work_.string(), "dev", "agent_unavailable",
       "This Agent version does not have verified transport support."},
  };
  for (const auto& c : cases) {
    auto result = start(c.operation, c.agent, c.cwd, c.device);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    // An empty message in the table means that only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
  // Refusals before the reservation leave the identifiers free for a good request.
  EXPECT_TRUE(start("op-d"));
}

TEST_F(AgentOperationsTest, StopOfARunningAndOfAnExitedProcess) {
  auto running = start("start-1");
  ASSERT_TRUE(running);
  // Subscribing after the start keeps the start's own events out of the list, so the first name
  // belongs to the stop.
  auto receiver = daemon().subscribe();
  auto stopped = stop("stop-1", *running);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->state, "exited");          // the wait for the agent succeeded
  EXPECT_EQ(stopped->exit_code, std::nullopt);  // SIGTERM ended it
  auto names = event_names(receiver);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "process-changed");  // "stopping", then the end
  // Replaying the stop returns the same record without a signal; another device is refused.
  EXPECT_EQ(stop("stop-1", *running)->state, stopped->state);
  // The second device is properly paired with the same permissions, so its refusal can only come
  // from not owning the process.
  ASSERT_TRUE(
      daemon().store().grant("other", "Other", std::vector<std::string>{"session", "view"}));
  EXPECT_EQ(
      await(daemon().stop_process("other", "stop-x", running->process_id, running->generation))
          .error(),
      TesselError::create("unauthorized", "The process belongs to another device."));
  // A stop of the exited process under a new identifier records it as it is.
  EXPECT_EQ(stop("stop-2", *running)->state, stopped->state);
  // The process_id is right and the generation wrong: both must match for a stop to be accepted.
  EXPECT_EQ(await(daemon().stop_process("dev", "stop-3", running->process_id, "other-gen")).error(),
            TesselError::create("process_gone", "Process generation is no longer known."));
}

TEST_F(AgentOperationsTest, AStopsGraceRunsOnTheDaemonsClock) {
  const auto ready = folder_ / "ready";
  // An ignored signal stays ignored across exec, so the sleep also survives SIGTERM. The ready
  // file is written after the trap; stopping before it exists could kill the shell while SIGTERM
  // still had its default effect.
  quorvel::sys::testing::write_fake_tool(
      bin_, "codex", "codex-cli 0.165.0",
      "trap '' TERM\necho ready > '" + ready.string() + "'\nexec sleep 600\n");
  auto running = start("start-1");
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return std::filesystem::exists(ready); }));

  // The stop is spawned and not awaited, because await would block this thread, which has to
  // advance the clock before the stop can finish.
  auto stopping = asio::co_spawn(
      asio::make_strand(runtime_->executor()),
      daemon().stop_process("dev", "stop-1", running->process_id, running->generation),
      asio::use_future);
  // SIGTERM is ignored; the grace before SIGKILL waits on the manual clock, however much
  // real time passes.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + process::kStopGrace));
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(quorvel::sys::testing::process_alive(static_cast<pid_t>(*running->pid)));
  clock_.advance(process::kStopGrace);
  // The kill and the collection of the exit take real time even though the grace did not, hence a
  // bounded wait here in place of a poll.
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  auto stopped = stopping.get();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_EQ(stopped->exit_code, std::nullopt);
  EXPECT_FALSE(quorvel::sys::testing::process_alive(static_cast<pid_t>(*running->pid)));
}

// When the ledger cannot record a finished start or stop, the side effect has still
// happened: the answer must say the outcome is unknown, not report a plain failure.
TEST_F(AgentOperationsTest, UnrecordedResultsAfterTheSideEffectAreOutcomeUnknown) {
  // SetUp has already opened the daemon, so the database and its tables exist. The trigger is
  // stored in the schema, so it also binds the daemon's own connection after this one is closed.
  // It rejects just the update to 'finished', which lets the reservation through and the process
  // start.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_folder() / "host.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_finish BEFORE UPDATE ON operations "
                         "WHEN NEW.state = 'finished' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto started = start("start-unrecorded");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            TesselError::create("outcome_unknown",
                                "Process started but its operation result could not be persisted. "
                                "Query status before retrying."));
  // The failed start returned no record, so the process list supplies the process_id and
  // generation that the stop needs. This is the status query that the error message asks for.
  const auto live = daemon().processes_unlocked();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].state, "running");

  auto stopped = stop("stop-unrecorded", live[0]);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "outcome_unknown");
  const auto after = daemon().processes_unlocked();
  // Still one record: the stop changed the process already listed, although its own result was not
  // saved.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].state, "exited");
}

// Pins the first and the last event and leaves those between open. The daemon object stays usable
// for queries after shutdown, and TearDown calls shutdown() on it a second time, so a repeated
// call must be tolerated.
TEST_F(AgentOperationsTest, ShutdownStopsEverythingInOrderThenRefusesNewWork) {
  ASSERT_TRUE(start("s1"));
  auto receiver = daemon().subscribe();
  ASSERT_TRUE(await(daemon().shutdown()));
  auto names = event_names(receiver);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "host-stopping");
  EXPECT_EQ(names.back(), "network-changed");
  EXPECT_EQ(daemon().status_unlocked().active_processes, 0u);
  EXPECT_FALSE(daemon().status_unlocked().running);
  EXPECT_EQ(daemon().status_unlocked().network.state, "stopped");
  const auto unavailable = TesselError::create("unavailable", "The host is shutting down.");
  EXPECT_EQ(start("s2").error(), unavailable);
  EXPECT_EQ(await(daemon().list_agents(AgentListing::cached)).error(), unavailable);
  // The snapshot is refused through its first step, the agent listing, before it takes a lock.
  EXPECT_EQ(await(daemon().snapshot()).error(), unavailable);
}

TEST_F(AgentOperationsTest, RevocationRemovesTheDeviceAndItsAuthority) {
  // The device is connected first, so that the revocation has a live connection to clear as well
  // as a stored grant; otherwise the count of 0 below would say nothing.
  ASSERT_TRUE(daemon().set_device_connected("dev", DeviceConnection::connected));
  auto receiver = daemon().subscribe();
  ASSERT_TRUE(await(daemon().revoke_device("dev")));
  EXPECT_EQ(event_names(receiver), std::vector<std::string>{"device-revoked"});
  EXPECT_EQ(daemon().status_unlocked().connected_devices, 0u);
  // No permission is asked for here, so the refusal means that the device itself is unknown and
  // not that it lacks a right.
  EXPECT_FALSE(daemon().authorize("dev", {}));
  EXPECT_TRUE(await(daemon().snapshot())->devices.empty());
  EXPECT_EQ(await(daemon().revoke_device("never")).error(),
            TesselError::create("not_found", "Device is not paired."));
}

TEST_F(AgentOperationsTest, DevicePathAndConnectionEvents) {
  auto receiver = daemon().subscribe();
  ASSERT_TRUE(daemon().set_device_connected("dev", DeviceConnection::connected));
  daemon().set_device_path("dev", "direct");
  // Repeating the current path emits nothing, unlike set_network: four calls give three events.
  daemon().set_device_path("dev", "direct");
  daemon().set_device_path("dev", "relay");
  EXPECT_EQ(event_names(receiver).size(), 3u);  // register, direct, relay
  auto devices = daemon().devices_unlocked();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0].connection, "online");
  EXPECT_EQ((*devices)[0].path_kind, "relay");
  EXPECT_TRUE((*devices)[0].last_seen.has_value());
  ASSERT_TRUE(daemon().set_device_connected("dev", DeviceConnection::disconnected));
  daemon().set_device_path("dev", "relay");  // forgotten with the connection: emits again
  // The disconnection and the path make two. The path was "relay" before as well, so had it been
  // remembered, the second call would have been silent and the count 1.
  EXPECT_EQ(event_names(receiver).size(), 2u);
  EXPECT_EQ(daemon().set_device_connected("stranger", DeviceConnection::connected).error().code,
            "unauthorized");
}

}  // namespace
}  // namespace agentd
