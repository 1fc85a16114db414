/*
 * Runs the host binary against a temporary folder and talks to it through TestHostProcess, sending
 * commands by name with JSON arguments and checking the answers, the events and the exit status.
 * The fixture starts a new host for each test, with a fake codex tool in its environment, so what
 * a test sees begins from an empty data folder. Tests that need a device first go through pair(),
 * then use that device id in later commands. Most tests finish with close_and_wait(), where exit
 * status 0 is part of what they verify.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/fake_tools.hpp"
#include "quorvel/sys/testing.hpp"
#include "test_host_process.hpp"

namespace quorvel::test_host {
namespace {

using Json = quorvel::json::Json;

// Member order matters: folder_ is initialised from temp_, and host_ comes last because it is
// handed runtime_'s executor and must be destroyed before the runtime.
class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = folder_ / "bin";
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "work");
    // Written before the host starts, so the tool is already in place whenever the host looks for
    // agents. The folder also serves probe_count() later.
    quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
    host_ = std::make_unique<TestHostProcess>(
        runtime_.executor(), QUORVEL_TEST_HOST_BINARY, folder_ / "data",
        quorvel::sys::testing::fake_environment(bin_, folder_ / "home"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a host that did
    // not start.
    ASSERT_TRUE(host_->started());
  }
  // Ends the host here, while the runtime and the temporary folder it uses still exist.
  void TearDown() override { host_.reset(); }

  // Pairs `device` through a full pairing window with the given permissions.
  void pair(const std::string& device, Json permissions) {
    ASSERT_EQ(host_->call("set_network",
                          {{"state", "ready"}, {"endpointId", std::string(64, 'a')}})["ok"],
              nullptr);
    auto session = host_->call("start_pairing");
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    // The token from start_pairing ties the request to that pairing window, and the request_id
    // answered here is what approve_pairing needs. Arguments use camelCase names while answers use
    // snake_case.
    auto request =
        host_->call("submit_pair",
                    {{"token", session["ok"]["token"]}, {"deviceId", device}, {"name", "Phone"}});
    ASSERT_TRUE(request.contains("ok")) << request.dump();
    auto approved = host_->call("approve_pairing", {{"requestId", request["ok"]["request_id"]},
                                                    {"permissions", permissions}});
    ASSERT_EQ(approved["ok"], nullptr) << approved.dump();
  }

  quorvel::sys::testing::TempFolder temp_;
  std::filesystem::path folder_ = temp_.path();
  std::filesystem::path bin_;
  quorvel::rt::Runtime runtime_{1, 1};
  std::unique_ptr<TestHostProcess> host_;
};

// The first get_snapshot on a new data folder gives both the state and the one event that
// producing it caused.
TEST_F(TestHostTest, FreshSnapshotAndTheEventsItCaused) {
  auto answer = host_->call("get_snapshot");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const auto& snapshot = answer["ok"];
  // Revisions travel as strings, so the comparison is with "1" and not with a number.
  EXPECT_EQ(snapshot["revision"], "1");
  ASSERT_EQ(snapshot["agents"].size(), 3u);
  EXPECT_EQ(snapshot["agents"][0]["id"], "claude");
  EXPECT_EQ(snapshot["agents"][1]["id"], "codex");
  EXPECT_EQ(snapshot["agents"][1]["status"], "available");
  EXPECT_EQ(snapshot["agents"][2]["id"], "mirel");
  // Comparing the compact text pins the field order and the explicit nulls as well as the values.
  EXPECT_EQ(quorvel::json::dump_compact(snapshot["status"]["network"]),
            R"({"state":"starting","endpoint_id":null,"detail":null})");
  EXPECT_EQ(quorvel::json::dump_compact(snapshot["pairing"]),
            R"({"session_id":null,"expires_at":null,"request":null,"state":"idle"})");
  // The event may arrive after the answer, so the test waits for it before taking the list. Taking
  // it straight away could find it empty.
  ASSERT_TRUE(host_->wait_for_event("agent-status-changed"));
  auto events = host_->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(quorvel::json::dump_compact(events[0]),
            R"({"event":"agent-status-changed","revision":"1","payload":{}})");
  EXPECT_EQ(host_->close_and_wait(), 0);
}

TEST_F(TestHostTest, CacheHitThenForcedRefreshCountedInProbeRuns) {
  ASSERT_TRUE(host_->call("list_agents").contains("ok"));
  ASSERT_TRUE(host_->call("list_agents").contains("ok"));
  // Two listings but one run of the fake tool: the second was answered without probing again.
  EXPECT_EQ(quorvel::sys::testing::probe_count(bin_, "codex"), 1);
  ASSERT_TRUE(host_->call("refresh_agents").contains("ok"));
  // A refresh probes even though an earlier result is held, taking the count from 1 to 2.
  EXPECT_EQ(quorvel::sys::testing::probe_count(bin_, "codex"), 2);
  EXPECT_EQ(host_->close_and_wait(), 0);
}

TEST_F(TestHostTest, PairedDeviceStartsAndStopsAnAgentThenShutdownRefusesNewWork) {
  pair("phone", Json::array({"view", "session"}));
  // Kept in a variable because the same arguments, operation id included, are sent twice below.
  const Json start_args = {{"deviceId", "phone"},
                           {"operationId", "op-1"},
                           {"agentId", "codex"},
                           {"cwd", (folder_ / "work").string()}};
  auto started = host_->call("start_process", start_args);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["state"], "running");
  // The same operation again answers the same process.
  EXPECT_EQ(host_->call("start_process", start_args)["ok"]["process_id"],
            started["ok"]["process_id"]);

  // Stopping is an operation of its own with a new id. It names the process by both the id and the
  // generation from the start answer.
  auto stopped = host_->call("stop_process", {{"deviceId", "phone"},
                                              {"operationId", "op-2"},
                                              {"processId", started["ok"]["process_id"]},
                                              {"generation", started["ok"]["generation"]}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();

  host_->take_events();  // the pairing's and the process's events so far
  EXPECT_EQ(host_->call("shutdown")["ok"], nullptr);
  // Of the two shutdown events this is the later one, so once it is here host-stopping has been
  // received too.
  ASSERT_TRUE(host_->wait_for_event("network-changed"));
  auto events = host_->take_events();
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event["event"].get<std::string>());
  // Late lines of the stop may come first; the shutdown's own two events end the stream.
  const std::vector<std::string> tail(names.end() - std::min<std::size_t>(names.size(), 2),
                                      names.end());
  // The tail is the last two names, or fewer if fewer arrived. With one event the minimum is 1, so
  // the comparison fails cleanly instead of stepping before the start of the vector.
  EXPECT_EQ(tail, (std::vector<std::string>{"host-stopping", "network-changed"}));
  // Uses a fresh operation id, so the answer cannot be a repeat of what op-1 gave.
  auto refused = host_->call("start_process", {{"deviceId", "phone"},
                                               {"operationId", "op-3"},
                                               {"agentId", "codex"},
                                               {"cwd", (folder_ / "work").string()}});
  EXPECT_EQ(quorvel::json::dump_compact(refused["error"]),
            R"({"code":"unavailable","message":"The host is shutting down."})");
  // Reads are refused as well, yet the process keeps answering until its input is closed.
  EXPECT_EQ(host_->call("get_snapshot")["error"]["code"], "unavailable");
  EXPECT_EQ(host_->close_and_wait(), 0);
}

TEST_F(TestHostTest, TheEndOfInputWithAnAgentRunningEndsTheAgentAndExitsCleanly) {
  pair("phone", Json::array({"view", "session"}));
  auto started = host_->call("start_process", {{"deviceId", "phone"},
                                               {"operationId", "op-1"},
                                               {"agentId", "codex"},
                                               {"cwd", (folder_ / "work").string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  // Taken from the answer now, since the host can no longer be asked once it has exited.
  const pid_t agent = started["ok"]["pid"].get<pid_t>();
  // Exit status 0 also means no leak report: the daemon's process tasks ran to their end.
  EXPECT_EQ(host_->close_and_wait(), 0);
  EXPECT_FALSE(quorvel::sys::testing::process_alive(agent));
}

TEST_F(TestHostTest, RevokedDeviceLeavesTheSnapshotAndLosesItsAuthority) {
  pair("phone", Json::array({"view"}));
  EXPECT_EQ(host_->call("get_snapshot")["ok"]["devices"].size(), 1u);
  EXPECT_EQ(host_->call("revoke_device", {{"deviceId", "phone"}})["ok"], nullptr);
  EXPECT_TRUE(host_->call("get_snapshot")["ok"]["devices"].empty());
  // Asks for an empty permission list, so the refusal cannot hinge on a permission the device was
  // never given.
  EXPECT_EQ(host_->call("authorize",
                        {{"deviceId", "phone"}, {"permissions", Json::array()}})["error"]["code"],
            "unauthorized");
  EXPECT_EQ(host_->close_and_wait(), 0);
}

TEST_F(TestHostTest, BadLinesAndUnknownCommandsAreAnsweredNotFatal) {
  // Sent raw, because call() would build a well-formed command. The answer therefore has to be
  // read by hand, with a deadline ten seconds away.
  host_->send_line("not json");
  auto line = host_->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["error"]["code"], "invalid_arguments");
  EXPECT_EQ(host_->call("no_such_command")["error"]["code"], "invalid_arguments");
  // A known command without its deviceId gets the same code as an unknown command.
  EXPECT_EQ(host_->call("revoke_device", Json::object())["error"]["code"], "invalid_arguments");
  // Exit status 0 after three errors shows that none of them ended the host.
  EXPECT_EQ(host_->close_and_wait(), 0);
}

// Someone who takes host.lock for a stale lock and removes it must not let a second host
// open the store under the first one, whose agents it would end.
TEST_F(TestHostTest, ASecondHostIsRefusedTheFolderAlsoWhenTheLockFileWasRemoved) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(host_->call("get_snapshot").contains("ok"));  // the first host has its store open
  const auto environment = quorvel::sys::testing::fake_environment(bin_, folder_ / "home");
  const Json in_use = {{"code", "conflict"},
                       {"message", "Another Quorvel host is using this data directory."}};
  // The first pass leaves the lock file in place and the second removes it. Both must end in the
  // same refusal.
  for (const bool removed : {false, true}) {
    if (removed) {
      // remove() returns true only if the file existed, so this also proves the lock file was at
      // this path after the first refusal.
      ASSERT_TRUE(std::filesystem::remove(folder_ / "data" / "host.lock"));
    }
    TestHostProcess second(runtime_.executor(), QUORVEL_TEST_HOST_BINARY, folder_ / "data",
                           environment);
    ASSERT_TRUE(second.started());
    // No command was sent: the second host reports the conflict unasked and then exits.
    auto line = second.read_line(30s);
    ASSERT_TRUE(line) << "the second host neither answered nor exited";
    EXPECT_EQ((*line)["error"], in_use) << line->dump() << " removed: " << removed;
    EXPECT_FALSE(second.read_line(30s)) << "the second host went on";
    // A refused start exits with 1, unlike the 0 of an orderly end.
    EXPECT_EQ(second.exit_code(), 1);
  }
  // The first host goes on serving from its store.
  EXPECT_TRUE(host_->call("get_snapshot").contains("ok"));
}

}  // namespace
}  // namespace quorvel::test_host
