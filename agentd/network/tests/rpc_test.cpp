/*
 * Sends requests straight to the daemon's RPC entry point, with no stream around it, and compares
 * the JSON text or the error code and message that comes back. Requests go through call(), which
 * opens the daemon if needed and blocks until the handler is done; one test starts rpc() itself to
 * watch it wait. Devices differ in their grants, so the same method can be tried with and without
 * permission. Expected values are partly literals and partly what the daemon or the history
 * readers report when asked directly. Daemon state is read under the hub's state lock, after the
 * call has returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "agentd/agent_projects/agent_projects.hpp"
#include "agentd/network/rpc.hpp"
#include "agentd/network/rpc_json.hpp"
#include "network_fixture.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/home_folder.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::network {
namespace {

using agentd::types::Result;
using quorvel::json::Json;
using testing::kOperator;
using testing::kSessionOnly;
using testing::kStranger;
using testing::kViewer;

class RpcMethodsTest : public testing::NetworkTest {
 protected:
  // Blocks until the handler finishes and returns the body text or the error. daemon() has to run
  // first: rpc() is handed daemon_ itself, which is empty until that accessor has opened it. The
  // fixed id "r1" can serve every call because the result carries no id.
  Result<std::string> call(const std::string& device, std::string method, std::string body = "") {
    daemon();
    return await(rpc(daemon_, device,
                     wyr_protocol::RpcRequest{"r1", std::move(method), std::move(body), 0}));
  }
  std::string start_body(const std::string& operation) {
    return Json::object(
               {{"operation_id", operation}, {"agent_id", "codex"}, {"cwd", work_.string()}})
        .dump();
  }
  // processes_unlocked() leaves locking to its caller, so the guard covers the read of the size.
  // Tests use the count to show that a refused start left no record behind.
  std::size_t process_count() {
    std::lock_guard lock(daemon().hub().state_lock());
    return daemon().processes_unlocked().size();
  }
};

// Both code and message must be equal, since several refusals share a code and differ only in
// their text. A call that succeeded does not match, and its value is printed in the failure
// output.
MATCHER_P2(FailsWith, code, message, "") {
  if (arg) {
    *result_listener << "succeeded with " << *arg;
    return false;
  }
  *result_listener << "failed with " << arg.error().code << " " << arg.error().message;
  return arg.error().code == code && arg.error().message == message;
}

// These methods take no parameters and do not parse the body: text that is not JSON, or a lone
// brace, gets the same answer as an empty body.
TEST_F(RpcMethodsTest, FixedAnswersAndReadsOfTheDaemon) {
  EXPECT_EQ(call(kViewer, "Ping", "not json at all"), "null");
  EXPECT_EQ(call(kViewer, "GetCapabilities", "{"),
            R"(["io_resume_offsets_v1","io_lease_replace_v1","io_ndjson_records_v1"])");

  auto status = call(kViewer, "GetSystemInfo");
  ASSERT_TRUE(status) << status.error().message;
  {
    // The lock is taken only once the call has returned, so this thread does not hold it while
    // waiting for the handler. The equality also relies on the status staying the same between the
    // call and this second reading.
    std::lock_guard lock(daemon().hub().state_lock());
    EXPECT_EQ(*status, types::to_json_text(daemon().status_unlocked()));
  }

  auto agents = call(kViewer, "ListAgents", "ignored");
  ASSERT_TRUE(agents) << agents.error().message;
  const auto listed = Json::parse(*agents);
  ASSERT_EQ(listed.size(), 3u) << *agents;
  EXPECT_EQ(listed.at(1).at("id"), "codex");
  EXPECT_EQ(listed.at(1).at("status"), "available");
  EXPECT_EQ(call(kViewer, "ListProcesses"), "[]");
}

TEST_F(RpcMethodsTest, ProcessesAreStartedStoppedAndShownToTheirOwnerOnly) {
  // With both permissions granted, the viewer's refusals below can only come from ownership.
  // Without the grant they would carry the message about a missing permission instead.
  grant(kViewer, {"session", "view"});
  auto started = call(kOperator, "StartProcess", start_body("op-1"));
  ASSERT_TRUE(started) << started.error().message;
  auto record = types::process_info_from_json(*started);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->owner_device_id, kOperator);
  EXPECT_EQ(record->agent_id, "codex");
  // A process is addressed by its id together with its generation, both taken from the start's
  // answer.
  const std::string identity =
      Json::object({{"process_id", record->process_id}, {"generation", record->generation}}).dump();

  auto own = call(kOperator, "ListProcesses");
  ASSERT_TRUE(own);
  const auto owned = Json::parse(*own);
  ASSERT_EQ(owned.size(), 1u) << *own;
  EXPECT_EQ(owned.at(0).at("process_id"), record->process_id);
  // Listing leaves out another device's process silently, whereas asking for it by identity is an
  // error.
  EXPECT_EQ(call(kViewer, "ListProcesses"), "[]");

  auto status = call(kOperator, "GetProcessStatus", identity);
  ASSERT_TRUE(status);
  EXPECT_EQ(types::process_info_from_json(*status)->process_id, record->process_id);
  EXPECT_THAT(call(kViewer, "GetProcessStatus", identity),
              FailsWith("unauthorized", "The process belongs to another device."));
  // The same body, operation id included, is sent first by the viewer and then by the owner. The
  // owner's stop must still succeed, so the refused attempt may not use up "op-2".
  const std::string stop = Json::object({{"operation_id", "op-2"},
                                         {"process_id", record->process_id},
                                         {"generation", record->generation}})
                               .dump();
  EXPECT_THAT(call(kViewer, "StopProcess", stop),
              FailsWith("unauthorized", "The process belongs to another device."));

  auto stopped = call(kOperator, "StopProcess", stop);
  ASSERT_TRUE(stopped) << stopped.error().message;
  auto final_record = types::process_info_from_json(*stopped);
  ASSERT_TRUE(final_record);
  EXPECT_EQ(final_record->process_id, record->process_id);
  // The answer to a stop already shows a state that is no longer live; the caller need not poll
  // for it.
  EXPECT_FALSE(types::is_live_state(final_record->state)) << final_record->state;
}

TEST_F(RpcMethodsTest, StartBodyWithAnExtraMemberStartsNothingAndTheArrayFormStarts) {
  // The three required members are valid here, so the additional "mode" is the sole reason for the
  // refusal.
  const std::string extra = Json::object({{"operation_id", "op-1"},
                                          {"agent_id", "codex"},
                                          {"cwd", work_.string()},
                                          {"mode", "fast"}})
                                .dump();
  EXPECT_THAT(call(kOperator, "StartProcess", extra),
              FailsWith("invalid_params", "Invalid request parameters."));
  EXPECT_EQ(process_count(), 0u);

  // The array form is positional: operation id, agent id, then working folder. Reusing "op-1" also
  // shows that the refused body did not claim that id.
  auto started =
      call(kOperator, "StartProcess", Json::array({"op-1", "codex", work_.string()}).dump());
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(process_count(), 1u);
}

// Many cases carry two faults at once, and the error reported shows which check runs first. A
// stranger sending StartProcess with "[]" gets invalid_params, so the body is checked before the
// device; ListAgentProjects with "{bad" from a device without view gets unauthorized, so there the
// permission comes first.
TEST_F(RpcMethodsTest, RefusalsComeInEachMethodsOrderOfChecks) {
  // A known device without the permission and a device that is not paired both get the code
  // unauthorized; the message alone tells them apart.
  const std::string lacks = "The device lacks the required permission.";
  const std::string unpaired = "Device is not authorized.";
  const std::string invalid = "Invalid request parameters.";
  const struct Case {
    const char* name;
    const std::string& device;
    std::string method;
    std::string body;
    std::string code;
    std::string message;
  } cases[] = {
      {"unknown method", kOperator, "Reboot", "", "unsupported", "Unknown method."},
      {"method in another case, device without view", kSessionOnly, "ping", "", "unsupported",
       "Unknown method."},
      {"unknown method, stranger", kStranger, "Pings", "", "unsupported", "Unknown method."},
      {"empty method", kOperator, "", "", "unsupported", "Unknown method."},
      {"Ping from a stranger", kStranger, "Ping", "", "unauthorized", unpaired},
      {"Ping without view", kSessionOnly, "Ping", "", "unauthorized", lacks},
      {"GetCapabilities without view", kSessionOnly, "GetCapabilities", "", "unauthorized", lacks},
      {"GetSystemInfo without view", kSessionOnly, "GetSystemInfo", "", "unauthorized", lacks},
      {"ListProcesses without view", kSessionOnly, "ListProcesses", "", "unauthorized", lacks},
      {"ListAgents without view", kSessionOnly, "ListAgents", "", "unauthorized", lacks},
      {"StartProcess without session", kViewer, "StartProcess", start_body("op-9"), "unauthorized",
       lacks},
      {"StartProcess with a bad body before the permission", kStranger, "StartProcess", "[]",
       "invalid_params", invalid},
      {"StopProcess with a bad body before the permission", kViewer, "StopProcess", "{}",
       "invalid_params", invalid},
      {"GetProcessStatus: body first, device without view", kSessionOnly, "GetProcessStatus",
       "{bad", "invalid_params", invalid},
      {"GetProcessStatus: then the permission", kSessionOnly, "GetProcessStatus",
       R"({"process_id":"p","generation":"g"})", "unauthorized", lacks},
      {"ListAgentProjects: permission first", kSessionOnly, "ListAgentProjects", "{bad",
       "unauthorized", lacks},
      {"ListAgentProjects: then the body", kViewer, "ListAgentProjects", "{bad", "invalid_params",
       invalid},
      {"ListAgentModels: permission first", kStranger, "ListAgentModels", "", "unauthorized",
       unpaired},
      {"ListAgentModels: then the body", kViewer, "ListAgentModels", R"({"agent_id":1})",
       "invalid_params", invalid},
      {"GetThreadMessages lacking thread_id", kViewer, "GetThreadMessages",
       R"({"agent_id":"codex"})", "invalid_params", invalid},
      {"GetThreadMessages without view", kSessionOnly, "GetThreadMessages",
       R"({"agent_id":"codex","thread_id":"t"})", "unauthorized", lacks},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.device, c.method, c.body), FailsWith(c.code, c.message)) << c.name;
  }
  // The cases share one daemon, so a single count at the end covers the whole table.
  EXPECT_EQ(process_count(), 0u);
}

TEST_F(RpcMethodsTest, RevokedDeviceIsRefusedEverywhere) {
  // The grant is withdrawn while the daemon is open, so the calls below fail only if permission is
  // looked up at call time. The second body is well formed, which rules out a parameter error.
  ASSERT_TRUE(daemon().store().revoke(kViewer));
  EXPECT_THAT(call(kViewer, "Ping"), FailsWith("unauthorized", "Device is not authorized."));
  EXPECT_THAT(call(kViewer, "ListAgentProjects", R"({"agent_id":"claude"})"),
              FailsWith("unauthorized", "Device is not authorized."));
}

TEST_F(RpcMethodsTest, HistoryMethodsReadTheDaemonsHomeFolder) {
  auto models = call(kViewer, "ListAgentModels", R"({"agent_id":"codex"})");
  ASSERT_TRUE(models) << models.error().message;
  // Comparing with the reader shows that the RPC passes on the daemon's home folder and alters
  // nothing. The literal below it keeps the test from passing when both sides are wrong in the
  // same way, for instance both empty.
  EXPECT_EQ(*models, json(agent_projects::list_agent_models("codex", home_)));
  EXPECT_EQ(*models, R"([{"id":"gpt-5","name":"GPT-5"},{"id":"o3","name":"o3"}])");

  auto projects = call(kViewer, "ListAgentProjects", R"(["claude"])");
  ASSERT_TRUE(projects) << projects.error().message;
  EXPECT_EQ(*projects, json(agent_projects::list_agent_projects("claude", home_)));
  const auto listed = Json::parse(*projects);
  ASSERT_EQ(listed.size(), 1u) << *projects;
  EXPECT_EQ(listed.at(0).at("path"), "/w/app");
  EXPECT_EQ(listed.at(0).at("threads").at(0).at("id"), "thread-1");

  auto messages =
      call(kViewer, "GetThreadMessages", R"({"agent_id":"claude","thread_id":"thread-1"})");
  ASSERT_TRUE(messages) << messages.error().message;
  EXPECT_EQ(*messages, json(agent_projects::list_thread_messages("claude", "thread-1", home_)));
  const auto read = Json::parse(*messages);
  ASSERT_EQ(read.size(), 1u) << *messages;
  EXPECT_EQ(read.at(0).at("text"), "hello");
}

// The history of the working folder is not the user's: without HOME the readers get the
// home folder of the password database.
TEST_F(RpcMethodsTest, WithoutHomeTheHistoryComesFromThePasswordDatabasesHomeFolder) {
  environment_.unset("HOME");
  daemon_.reset();  // opened again with that environment; the grants stay in the store
  daemon();
  const auto previous = std::filesystem::current_path();
  // The working folder becomes the one holding the test's history. If a missing HOME made the
  // readers fall back to the current folder, they would find these records and the last comparison
  // would fail.
  std::filesystem::current_path(home_);
  auto models = call(kViewer, "ListAgentModels", R"({"agent_id":"codex"})");
  // Restored before the first assertion that can leave the test, because the working folder
  // belongs to the whole process and later tests would inherit the change.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(models) << models.error().message;
  const auto user_home = quorvel::sys::password_database_home(::getuid());
  ASSERT_FALSE(user_home.empty());
  EXPECT_EQ(*models, json(agent_projects::list_agent_models("codex", user_home)));
  EXPECT_NE(*models, json(agent_projects::list_agent_models("codex", home_)));
}

TEST_F(RpcMethodsTest, HistoryWithoutRecordsIsAnEmptyList) {
  EXPECT_EQ(call(kViewer, "ListAgentModels", R"({"agent_id":"claude"})"), "[]");
  EXPECT_EQ(call(kViewer, "ListAgentProjects", R"({"agent_id":"mirel"})"), "[]");
  EXPECT_EQ(call(kViewer, "GetThreadMessages", R"({"agent_id":"claude","thread_id":"none"})"),
            "[]");
  // An empty thread_id is a valid parameter that matches no thread, unlike an absent one, which is
  // refused as invalid_params.
  EXPECT_EQ(call(kViewer, "GetThreadMessages", R"({"agent_id":"codex","thread_id":""})"), "[]");
}

// One device asking for many threads at once holds only so many in memory together: its
// reads beyond the limit wait for a slot; other devices' reads do not wait for them.
TEST_F(RpcMethodsTest, HistoryReadsOfOneDeviceBeyondItsLimitWaitTheirTurn) {
  using namespace std::chrono_literals;
  const std::string body = R"({"agent_id":"claude","thread_id":"thread-1"})";
  const auto expected = json(agent_projects::list_thread_messages("claude", "thread-1", home_));
  ASSERT_TRUE(expected);
  // Holding the slots here, without reading anything, fills the device's limit for as long as the
  // test wants. A slot is given back when its object is destroyed.
  std::vector<HistoryReads::Slot> held;
  for (std::size_t i = 0; i < kHistoryReadsPerDevice; ++i) {
    auto slot = await(daemon().history_reads().start(kViewer));
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  // Started in the background instead of through call(): it cannot finish while the slots are
  // held, so waiting for it here would block the test for good.
  auto next = asio::co_spawn(
      asio::make_strand(runtime_->executor()),
      rpc(daemon_, kViewer, wyr_protocol::RpcRequest{"r2", "GetThreadMessages", body, 0}),
      asio::use_future);
  // The request reaches the queue on the runtime's own schedule, so the test polls for it before
  // relying on it.
  ASSERT_TRUE(quorvel::sys::testing::eventually([&] {
    return daemon().history_reads().waiting(kViewer) == 1;
  })) << "the read beyond the limit did not wait";
  EXPECT_EQ(call(kOperator, "GetThreadMessages", body), expected);
  EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);

  // A call abandoned at its deadline leaves the queue without a slot.
  auto abandoned = await(quorvel::rt::with_timeout(
      quorvel::rt::steady_clock(), 20ms,
      rpc(daemon_, kViewer,
          wyr_protocol::RpcRequest{"r3", "ListAgentModels", R"({"agent_id":"codex"})", 0})));
  EXPECT_FALSE(abandoned);
  // The one still waiting is "r2". Had the abandoned "r3" stayed queued, the count would be 2, and
  // a freed slot could go to a call nobody is waiting for.
  EXPECT_EQ(daemon().history_reads().waiting(kViewer), 1u);

  // Frees exactly one slot, which is enough for the one queued read to run while the remaining
  // slots stay taken.
  held.pop_back();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready)
      << "the waiting read did not start when a slot came free";
  EXPECT_EQ(next.get(), expected);
  held.clear();
  EXPECT_EQ(daemon().history_reads().waiting(kViewer), 0u);
  EXPECT_EQ(call(kViewer, "GetThreadMessages", body), expected);
}

}  // namespace
}  // namespace agentd::network
