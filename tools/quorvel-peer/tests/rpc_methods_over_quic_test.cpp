// Every RPC method through quorvel-peer against a test host holding fake agent tools and
// a little agent history, each call a process and a connection of its own.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;

// This and the other expected texts below are compared byte for byte with what quorvel-peer
// prints, so member order and spacing count as much as the values.
const std::string kCapabilities =
    R"(["io_resume_offsets_v1","io_lease_replace_v1","io_ndjson_records_v1"])";
// Shares the code "unauthorized" with kUnpaired and kOtherOwner. The message alone tells which
// check refused the call: a missing permission, an unknown device or a foreign process.
const std::string kLacks =
    R"({"code":"unauthorized","message":"The device lacks the required permission."})";
const std::string kUnpaired = R"({"code":"unauthorized","message":"Device is not authorized."})";
const std::string kInvalid = R"({"code":"invalid_params","message":"Invalid request parameters."})";
const std::string kUnknown = R"({"code":"unsupported","message":"Unknown method."})";
const std::string kOtherOwner =
    R"({"code":"unauthorized","message":"The process belongs to another device."})";
const std::string kDeadline =
    R"({"code":"outcome_unknown","message":"Deadline elapsed; query state before retrying a mutation."})";

// 2024-05-06T07:08:09Z and 2024-05-06T07:08:00Z in seconds.
constexpr long kNewer = 1714979289;
// Nine seconds before kNewer, so the two threads of /w/app get different times and their expected
// order, thread-1 before thread-0, is fixed.
constexpr long kOlder = 1714979280;

// One call and exactly what quorvel-peer prints for it; an error (printed as its code and
// message) also makes it exit with status 1.
struct Case {
  const char* name;
  std::string device;
  std::string method;
  // Passed on as raw text, so a case can send something that is not JSON, or nothing at all.
  std::string body;
  // Also settles the expected exit status: expect_printed() looks at how this text begins.
  std::string printed;
  // Further options for quorvel-peer, such as --timeout-ms; empty for cases that need none.
  std::vector<std::string> extra = {};
};

// "phone" holds "view"; "laptop" holds "session" and "view".
class RpcMethodsOverQuicTest : public NetworkedHostTest {
 protected:
  void SetUp() override {
    NetworkedHostTest::SetUp();
    // A fatal assertion in the base SetUp() leaves that function alone, so without this check the
    // lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // The expected ListAgents answer reports this version as a mismatch, next to a codex that is
    // available and a mirel that is not found.
    quorvel::sys::testing::write_fake_tool(bin_, "claude", "2.0.0 (Claude Code)");
    write_history();
    ASSERT_TRUE(start_network().contains("ok"));
    pair("phone", {"view"});
    pair("laptop", {"session", "view"});
  }

  // Writes a file below the fake home, creating its parent folders. Without `modified` the file
  // keeps the time at which it was written, which suits files whose expected answers don't depend
  // on it.
  void write_home(const std::filesystem::path& relative, const std::string& text,
                  std::optional<long> modified = std::nullopt) {
    const auto file = folder_ / "home" / relative;
    std::filesystem::create_directories(file.parent_path());
    quorvel::sys::testing::write_file(file, text);
    if (modified) {
      // The first entry is the access time, the second the modification time. Zero nanoseconds
      // keep both on a whole second, so kNewer is printed as 2024-05-06T07:08:09+00:00.
      const timespec times[2] = {{*modified, 0}, {*modified, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
  }

  // Lays out the history that the reading test expects back. The claude messages are dated January
  // 2024, but their thread's expected updated_at is in May: it follows the file's modification
  // time, which is why those files get kNewer or kOlder.
  void write_history() {
    write_home(
        ".claude/projects/z-app/thread-1.jsonl",
        R"({"type":"user","cwd":"/w/app","timestamp":"2024-01-01T00:00:00Z","message":{"content":"hello"}})"
        "\n"
        R"({"type":"assistant","timestamp":"2024-01-01T00:00:01Z","message":{"content":[{"type":"text","text":"Hi there"}]}})"
        "\n",
        kNewer);
    write_home(".claude/projects/z-app/thread-0.jsonl",
               R"({"type":"summary","cwd":"/w/app"})"
               "\n",
               kOlder);
    // Folder a-zoo sorts before z-app, while its cwd /w/zoo sorts after /w/app. The expected order
    // thus tells projects sorted by path from projects sorted by folder name.
    write_home(".claude/projects/a-zoo/thread-9.jsonl",
               R"({"type":"summary","cwd":"/w/zoo"})"
               "\n",
               kOlder);
    // Covers three shapes of entry: gpt-5 has a display name, "secret" is hidden and must not be
    // listed, and o3 has no display name, so its slug serves as its name.
    write_home(
        ".codex/models_cache.json",
        R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"},{"slug":"secret","visibility":"hide"},{"slug":"o3"}]})");
    // Ties thread t1 to project p, and p to /w/api. Its updatedAt is kNewer in milliseconds,
    // matching the expected last_seen of 07:08:09. The id t1 must stay the same here, in the
    // session index and in the rollout file's name.
    write_home(
        ".codex/.codex-global-state.json",
        R"({"local-projects":{"p":{"rootPaths":["/w/api"],"name":"API","updatedAt":1714979289000}},)"
        R"("thread-project-assignments":{"t1":{"projectId":"p"}}})");
    // Gives t1 its title and its updated_at, which is expected back in the same form, with the
    // "Z", unlike the "+00:00" of the times taken from files.
    write_home(".codex/session_index.jsonl",
               R"({"id":"t1","thread_name":"Fix tests","updated_at":"2024-05-06T07:08:10Z"})"
               "\n");
    write_home(
        ".codex/sessions/2024/05/06/rollout-2024-05-06T07-08-09-t1.jsonl",
        R"({"type":"response_item","timestamp":"2024-05-06T07:08:09.000Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"run the tests"}]}})"
        "\n"
        R"({"type":"response_item","timestamp":"2024-05-06T07:08:10.000Z","payload":{"type":"message","role":"assistant","phase":"final_answer","content":[{"type":"output_text","text":"Done"}]}})"
        "\n");
  }

  // Runs the cases in order, one call after another. The checks don't stop at a failure, so a
  // single run reports each case that differs, under its name.
  void expect_printed(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const auto run = rpc(c.device, c.method, c.body, c.extra);
      EXPECT_EQ(run.out, c.printed) << c.name << "\n" << run.err;
      // Output that begins with {"code": is an error and must come with status 1, so kLacks needs
      // 1 while "null" or a process record needs 0.
      EXPECT_EQ(run.status, c.printed.starts_with(R"({"code":)") ? 1 : 0) << c.name;
    }
  }

  // The same `operation` gives the same body each time, which lets a test repeat a start exactly
  // as it was first sent.
  std::string start_body(const std::string& operation) const {
    return json::dump_compact(Json{
        {"operation_id", operation}, {"agent_id", "codex"}, {"cwd", (folder_ / "work").string()}});
  }

  // The host's processes as its snapshot shows them.
  Json processes() {
    // Asks the host itself rather than going through a device, so neither permissions nor
    // ownership narrow the list.
    auto snapshot = host_->call("get_snapshot");
    return snapshot["ok"]["processes"];
  }
};

TEST_F(RpcMethodsOverQuicTest, EachReadingMethodAnswersFromTheHostAndItsAgentsHistory) {
  // The members that each expected message has in common; neither history contains a tool call.
  const std::string none =
      R"("tool_call_id":null,"tool_name":null,"tool_phase":null,"tool_failed":null)";
  // Parameters are sent both as an object and as a positional array, as in ["codex","t1"], and
  // methods without parameters get an empty body, "null" or text that isn't JSON. The empty
  // process list holds because nothing in this test starts a process.
  expect_printed({
      {"Ping ignores its body", "phone", "Ping", "not json", "null"},
      {"capabilities", "phone", "GetCapabilities", "", kCapabilities},
      {"no processes yet", "phone", "ListProcesses", "null", "[]"},
      {"codex models, the hidden one left out", "phone", "ListAgentModels",
       R"({"agent_id":"codex"})", R"([{"id":"gpt-5","name":"GPT-5"},{"id":"o3","name":"o3"}])"},
      {"claude projects by path, threads newest first", "phone", "ListAgentProjects",
       R"({"agent_id":"claude"})",
       R"([{"path":"/w/app","last_seen":"2024-05-06T07:08:09+00:00","name":null,"threads":[)"
       R"({"id":"thread-1","title":"对话","updated_at":"2024-05-06T07:08:09+00:00","source":"cli"},)"
       R"({"id":"thread-0","title":"对话","updated_at":"2024-05-06T07:08:00+00:00","source":"cli"}]},)"
       R"({"path":"/w/zoo","last_seen":"2024-05-06T07:08:00+00:00","name":null,"threads":[)"
       R"({"id":"thread-9","title":"对话","updated_at":"2024-05-06T07:08:00+00:00","source":"cli"}]}])"},
      {"codex projects", "phone", "ListAgentProjects", R"(["codex"])",
       R"([{"path":"/w/api","last_seen":"2024-05-06T07:08:09+00:00","name":"API","threads":[)"
       R"({"id":"t1","title":"Fix tests","updated_at":"2024-05-06T07:08:10Z","source":"unknown"}]}])"},
      {"a claude thread", "phone", "GetThreadMessages",
       R"({"agent_id":"claude","thread_id":"thread-1"})",
       R"([{"role":"user","text":"hello","timestamp":"2024-01-01T00:00:00Z",)" + none +
           R"(,"assistant_phase":null},{"role":"assistant","text":"Hi there","timestamp":"2024-01-01T00:00:01Z",)" +
           none + R"(,"assistant_phase":null}])"},
      {"a codex thread", "phone", "GetThreadMessages", R"(["codex","t1"])",
       R"([{"role":"user","text":"run the tests","timestamp":"2024-05-06T07:08:09.000Z",)" + none +
           R"(,"assistant_phase":null},{"role":"assistant","text":"Done","timestamp":"2024-05-06T07:08:10.000Z",)" +
           none + R"(,"assistant_phase":"final_answer"}])"},
      {"the agents, probed", "phone", "ListAgents", "",
       R"j([{"id":"claude","name":"Claude Code","version":"2.0.0 (Claude Code)","status":"version_mismatch",)j"
       R"("validation":"unverified","capabilities":[],)"
       R"("diagnostic":"Installed version has no verified transport compatibility record."},)"
       R"({"id":"codex","name":"Codex CLI","version":"codex-cli 0.165.0","status":"available",)"
       R"("validation":"verified","capabilities":["stdio"],"diagnostic":null},)"
       R"({"id":"mirel","name":"Mirel","version":null,"status":"not_found","validation":"unverified",)"
       R"("capabilities":[],"diagnostic":"Executable not found; install the CLI and refresh."}])"},
  });

  // The caller's own connection counts as a connected device.
  const auto status = rpc("phone", "GetSystemInfo");
  ASSERT_EQ(status.status, 0) << status.err;
  // The uptime differs from run to run, so it is set to 0 before the comparison; the rest must
  // match exactly. A connected_devices of 1 also means that the connections of the earlier calls
  // are no longer counted.
  EXPECT_EQ(
      std::regex_replace(status.out, std::regex(R"("uptime_secs":\d+,)"), R"("uptime_secs":0,)"),
      R"({"running":true,"uptime_secs":0,"network":{"state":"ready","endpoint_id":")" +
          endpoint_id_ +
          R"(","detail":"Encrypted endpoint ready; path is determined per connection."},)"
          R"("active_processes":0,"connected_devices":1})");
}

TEST_F(RpcMethodsOverQuicTest, RefusalsCarryTheirCodesAndTextsAndChangeNothing) {
  // Names a process that doesn't exist. The phone is still told that it lacks the permission, so
  // that check comes before the process is looked up.
  const std::string stop = R"({"operation_id":"op-2","process_id":"p","generation":"g"})";
  expect_printed({
      {"a name in another case", "phone", "ping", "", kUnknown},
      {"StartProcess needs session", "phone", "StartProcess", start_body("op-1"), kLacks},
      {"StopProcess needs session", "phone", "StopProcess", stop, kLacks},
      {"StartProcess: extra member", "laptop", "StartProcess",
       R"({"operation_id":"op-1","agent_id":"codex","cwd":"/tmp","mode":"fast"})", kInvalid},
      {"GetProcessStatus: not JSON", "phone", "GetProcessStatus", "{bad", kInvalid},
      {"ListAgentProjects: text after the object", "phone", "ListAgentProjects",
       R"({"agent_id":"claude"} x)", kInvalid},
      {"GetThreadMessages lacks thread_id", "phone", "GetThreadMessages", R"({"agent_id":"codex"})",
       kInvalid},
  });
  // The refused starts came from a device without "session" and from one that has it but sent an
  // extra member; neither may leave a process behind.
  EXPECT_EQ(processes(), Json::array());

  // Has to follow the phone's other cases, since from here on even its Ping is refused.
  ASSERT_TRUE(host_->call("revoke_device", {{"deviceId", device_id("phone")}}).contains("ok"));
  expect_printed({{"a revoked device", "phone", "Ping", "", kUnpaired},
                  {"a device never paired", "tablet", "GetCapabilities", "", kUnpaired}});
}

TEST_F(RpcMethodsOverQuicTest, ProcessesAreStartedStoppedAndShownToTheirOwnerOnly) {
  const auto started = rpc("laptop", "StartProcess", start_body("op-1"));
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const auto record = started.json();
  ASSERT_EQ(record["owner_device_id"], device_id("laptop")) << started.out;
  EXPECT_EQ(record["agent_id"], "codex");
  EXPECT_EQ(record["state"], "running");
  // A process is named by its id together with its generation, both taken from the start's own
  // answer.
  const std::string identity = json::dump_compact(
      Json{{"process_id", record["process_id"]}, {"generation", record["generation"]}});
  const std::string stop = json::dump_compact(Json{{"operation_id", "op-2"},
                                                   {"process_id", record["process_id"]},
                                                   {"generation", record["generation"]}});

  // The start's output serves as the expected text, so the list must hold that very record and the
  // repeated start must return it unchanged. The phone is refused the status for ownership, but
  // the stop for its missing permission, which is why the two texts differ.
  expect_printed({
      {"the owner's list", "laptop", "ListProcesses", "", "[" + started.out + "]"},
      {"the owner's status", "laptop", "GetProcessStatus", identity, started.out},
      {"another device's list", "phone", "ListProcesses", "", "[]"},
      {"another device's status", "phone", "GetProcessStatus", identity, kOtherOwner},
      {"another device's stop", "phone", "StopProcess", stop, kLacks},
      {"the start again: its first answer", "laptop", "StartProcess", start_body("op-1"),
       started.out},
  });
  // The repeated op-1 returned the stored answer without starting a second process.
  EXPECT_EQ(processes().size(), 1u);

  const auto stopped = rpc("laptop", "StopProcess", stop);
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.json()["process_id"], record["process_id"]);
  // Any state but "running" will do, as the test doesn't fix how the process ended.
  EXPECT_NE(stopped.json()["state"], "running") << stopped.out;
  expect_printed(
      {{"the stop again: its first answer", "laptop", "StopProcess", stop, stopped.out}});
}

TEST_F(RpcMethodsOverQuicTest, MissedDeadlineIsOutcomeUnknownAndTheCallGoesNoFurther) {
  // A probe that outlasts every deadline below, noting its pid as it begins.
  const auto probes = folder_ / "probes";
  // The probe sleeps for 1 s, ten times the 100 ms deadline, so a start can't finish in time. The
  // pid is written before the sleep, so that the test can later wait for that process. Called
  // without --version, the script becomes cat, which runs until its input ends.
  quorvel::sys::testing::write_script(
      bin_ / "codex", "if [ \"$1\" = --version ]; then echo $$ >> '" + probes.string() +
                          "'; sleep 1; echo 'codex-cli 0.165.0'; exit 0; fi\nexec cat\n");
  expect_printed({
      {"a deadline of 100 ms",
       "laptop",
       "StartProcess",
       start_body("op-1"),
       kDeadline,
       {"--timeout-ms", "100"}},
      {"0 is raised to 100 ms",
       "laptop",
       "StartProcess",
       start_body("op-1"),
       kDeadline,
       {"--timeout-ms", "0"}},
  });
  // The same option value of 0 succeeds here, so it can't mean a deadline that has already passed.
  // The 60000 ms case shows the other end of the range.
  expect_printed({
      {"a short read within 100 ms",
       "phone",
       "ListAgentModels",
       R"(["codex"])",
       R"([{"id":"gpt-5","name":"GPT-5"},{"id":"o3","name":"o3"}])",
       {"--timeout-ms", "0"}},
      {"a deadline past 30 s is lowered, not refused",
       "phone",
       "Ping",
       "",
       "null",
       {"--timeout-ms", "60000"}},
  });

  // Once the probes have ended, still nothing was started. Another start goes after
  // anything the dropped ones might still do (a start probes, then spawns, one at a time),
  // so its process is the only one; and the same operation starts afresh.
  std::vector<pid_t> probe_pids;
  {
    std::istringstream lines(quorvel::sys::testing::read_file(probes));
    for (pid_t pid; lines >> pid;) probe_pids.push_back(pid);
  }
  // Waits up to 10 s for the noted pids to be gone; an empty list counts as ended at once.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        return std::none_of(probe_pids.begin(), probe_pids.end(),
                            [](pid_t pid) { return quorvel::sys::testing::process_alive(pid); });
      },
      10s))
      << "the probes of the dropped starts were still running";
  EXPECT_EQ(processes(), Json::array());
  // Replaces the slow probe, so that the starts below can finish within their deadlines.
  quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0");
  const auto other = rpc("laptop", "StartProcess", start_body("op-2"));
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  const auto listed = processes();
  // Must be fatal, because listed[0] is read next.
  ASSERT_EQ(listed.size(), 1u) << "a dropped start went on: " << listed.dump();
  EXPECT_EQ(listed[0]["process_id"], other.json()["process_id"]) << listed.dump();
  // A start that missed its deadline left no answer to repeat: op-1 now yields a new, running
  // process, whereas repeating a completed start returns its first answer.
  const auto started = rpc("laptop", "StartProcess", start_body("op-1"));
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(started.json()["state"], "running") << started.out;
  EXPECT_NE(started.json()["process_id"], other.json()["process_id"]) << started.out;
  // One process each for op-2 and op-1; a third would come from one of the two dropped starts.
  EXPECT_EQ(processes().size(), 2u);
}

}  // namespace
}  // namespace quorvel::peer_testing
