// Following an agent process with quorvel-peer io: output out, input in, detaching and
// resuming from the offsets reached.

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;

// Writes a line, echoes its first input line, waits for the test's go-ahead file, then
// writes more on both streams, echoes a second line and exits with 3.
std::string agent_script(const std::filesystem::path& go) {
  return "echo first\n"
         "echo warming >&2\n"
         "read line; echo \"echo:$line\"\n"
         "while [ ! -e '" +
         go.string() +
         "' ]; do sleep 0.05; done\n"
         "echo later\n"
         "echo more >&2\n"
         "read line; echo \"echo:$line\"\n"
         "exit 3\n";
}

std::vector<Json> event_lines(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string text; std::getline(in, text);) {
    auto parsed = quorvel::json::parse_strict(text);
    lines.push_back(parsed ? *parsed : Json(text));
  }
  return lines;
}

class IoOverQuicTest : public NetworkedHostTest {
 protected:
  // Starts the codex agent for `device`; its {process_id, generation}.
  std::pair<std::string, std::string> start_agent(const std::string& device,
                                                  const std::string& operation = "start") {
    auto started = host_->call("start_process", {{"deviceId", device_id(device)},
                                                 {"operationId", operation + "-" + device},
                                                 {"agentId", "codex"},
                                                 {"cwd", (folder_ / "work").string()}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    if (!started.contains("ok")) return {};
    return {started["ok"]["process_id"].get<std::string>(),
            started["ok"]["generation"].get<std::string>()};
  }
};

TEST_F(IoOverQuicTest, OutputAndEchoedInputSurviveADetachWithNothingLostOrRepeated) {
  const auto go = folder_ / "go";
  quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0", agent_script(go));
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view", "session", "task", "approval"});
  const auto [process_id, generation] = start_agent("phone");
  ASSERT_FALSE(process_id.empty());

  const auto first_events = folder_ / "first.events";
  auto first = peer_in_background(
      "phone", {"io", process_id, generation, "--events", first_events.string()});
  ASSERT_TRUE(first->wait_for("first\n", 15s)) << first->so_far().out << first->so_far().err;
  ASSERT_TRUE(first->wait_for("warming\n", 5s, true)) << first->so_far().err;
  first->write("a\n");
  ASSERT_TRUE(first->wait_for("echo:a\n", 10s)) << first->so_far().out;

  // While the first attachment holds the input lease, another one is refused.
  auto rival = peer("phone", {"io", process_id, generation});
  EXPECT_EQ(rival.status, 1);
  EXPECT_EQ(rival.json(), Json({{"code", "conflict"},
                                {"message", "This process already has another I/O writer."}}))
      << rival.out << rival.err;

  // The end of input detaches.
  auto detached = first->finish(10s);
  EXPECT_EQ(detached.status, 3) << detached.err;
  EXPECT_EQ(detached.out, "first\necho:a");
  EXPECT_EQ(detached.err, "warming\n");
  auto events = event_lines(first_events);
  ASSERT_EQ(events.size(), 2u) << first_events;
  EXPECT_EQ(events[0]["event"], "attached");
  const auto lease = events[0]["lease_id"];
  EXPECT_EQ(events[1], Json({{"event", "end"},
                             {"reason", "detached"},
                             {"stdout_offset", 13},
                             {"stderr_offset", 8},
                             {"lease_id", lease}}));

  // Output written while nobody is attached waits in the replay buffer.
  std::ofstream(go) << "go";
  const auto second_events = folder_ / "second.events";
  auto second = peer_in_background(
      "phone", {"io", process_id, generation, "--stdout-offset", "13", "--stderr-offset", "8",
                "--previous-lease", lease.get<std::string>(), "--events", second_events.string()});
  ASSERT_TRUE(second->wait_for("later\n", 15s)) << second->so_far().out << second->so_far().err;
  second->write("b\n");
  // The exit frame ends the run while its input is still open.
  EXPECT_TRUE(second->read_to_end(15s)) << second->so_far().out;
  auto exited = second->finish();
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_EQ(exited.out, "later\necho:b");
  EXPECT_EQ(exited.err, "more\n");
  events = event_lines(second_events);
  ASSERT_EQ(events.size(), 3u) << "a loss notice or a missing line";
  EXPECT_EQ(events[0]["event"], "attached");
  EXPECT_EQ(events[1], Json({{"event", "exit"}, {"exit_code", 3}}));
  EXPECT_EQ(events[2]["reason"], "exited");
  EXPECT_EQ(events[2]["stdout_offset"], 26);
  EXPECT_EQ(events[2]["stderr_offset"], 13);
}

TEST_F(IoOverQuicTest, AttachmentsThatTheHostRefuses) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair("owner", {"view", "session", "task", "approval"});
  pair("other-owner", {"view", "session", "task", "approval"});
  pair("session-only", {"view", "session"});
  const auto [process_id, generation] = start_agent("owner");
  ASSERT_FALSE(process_id.empty());
  const auto [own_process_id, own_generation] = start_agent("session-only");
  ASSERT_FALSE(own_process_id.empty());

  const Json lacks = {{"code", "unauthorized"},
                      {"message", "The device lacks the required permission."}};
  struct Case {
    const char* name;
    const char* device;
    std::vector<std::string> args;
    Json printed;
  };
  const Case cases[] = {
      {"a device without task and approval, on its own process",
       "session-only",
       {"io", own_process_id, own_generation},
       lacks},
      {"a device without task and approval, on another's process",
       "session-only",
       {"io", process_id, generation},
       lacks},
      {"another device's process",
       "other-owner",
       {"io", process_id, generation},
       {{"code", "unauthorized"}, {"message", "The process belongs to another device."}}},
      {"an unpaired device",
       "stranger",
       {"io", process_id, generation},
       {{"code", "unauthorized"}, {"message", "Device is not authorized."}}},
      {"a replay cursor",
       "owner",
       {"io", process_id, generation, "--cursor", "1"},
       {{"code", "unsupported"},
        {"message", "Only retained output is available; a replay cursor is not supported."}}},
      {"a stale generation",
       "owner",
       {"io", process_id, generation + "0"},
       {{"code", "process_gone"}, {"message", "Process generation is stale."}}},
      {"a resume ahead of the output",
       "owner",
       {"io", process_id, generation, "--stdout-offset", "999999", "--previous-lease", "x"},
       {{"code", "invalid_params"}, {"message", "Output checkpoint is ahead of the process."}}},
  };
  for (const auto& c : cases) {
    auto run = peer(c.device, c.args);
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.err;
    EXPECT_EQ(run.json(), c.printed) << c.name << ": " << run.out;
  }
  // The owner itself attaches; the end of its input detaches it again.
  auto owner = peer(
      "owner", {"io", process_id, generation, "--events", (folder_ / "owner.events").string()});
  EXPECT_EQ(owner.status, 3) << owner.out << owner.err;
}

// A revocation ends the device's connection. The host's stream may end first with its own
// answer, or be reset before the connection's close arrives; the device reports what it
// received, the answer or the close, never the reset.
TEST_F(IoOverQuicTest, ARevokedDeviceReportsTheCloseOfItsConnectionOrTheHostsAnswer) {
  quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0",
                                         "echo first\nexec cat\n");
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view", "session", "task", "approval"});
  const auto [process_id, generation] = start_agent("phone");
  ASSERT_FALSE(process_id.empty());
  const auto events_file = folder_ / "revoked.events";
  auto attached =
      peer_in_background("phone", {"io", process_id, generation, "--events", events_file.string()});
  ASSERT_TRUE(attached->wait_for("first\n", 15s)) << attached->so_far().err;

  ASSERT_TRUE(host_->call("revoke_device", {{"deviceId", device_id("phone")}}).contains("ok"));
  ASSERT_TRUE(attached->read_to_end(15s)) << attached->so_far().out;
  auto ended = attached->finish();
  EXPECT_EQ(ended.status, 1) << ended.err;
  auto events = event_lines(events_file);
  ASSERT_EQ(events.size(), 2u) << ended.err;
  Json end = {{"event", "end"},
              {"reason", "closed"},
              {"stdout_offset", 6},
              {"stderr_offset", 0},
              {"lease_id", events[0]["lease_id"]}};
  const Json closed = {
      {"code", 0}, {"reason", "connection ended"}, {"origin", "host"}, {"kind", "application"}};
  const Json revoked = {{"code", "unauthorized"}, {"message", "The I/O lease has been revoked."}};
  if (events[1]["reason"] == "closed") {
    EXPECT_EQ(ended.out, "first\n" + quorvel::json::dump_compact(Json({{"closed", closed}})));
    end["closed"] = closed;
  } else {
    EXPECT_EQ(ended.out, "first\n" + quorvel::json::dump_compact(revoked));
    end["reason"] = "failed";
    end["code"] = revoked["code"];
    end["message"] = revoked["message"];
  }
  EXPECT_EQ(events[1], end);
}

// Output carried whole and in order to a destination that cannot take it at once (a pipe
// its reader leaves full for a while) and to one that cannot say whether it would wait (a
// regular file). Lone lines are written from the reactor as far as the destination takes
// them (into a pipe filling up: part of a line) and the rest through a writer thread, as is
// the bulk that follows.
TEST_F(IoOverQuicTest, OutputReachesAFullPipeAndAFileWholeAndInOrder) {
  constexpr int kLoneLines = 40;  // of 6,000 bytes each: more than a pipe holds
  constexpr int kBulkLines = 100000;
  quorvel::sys::testing::write_fake_tool(
      bin_, "codex", "codex-cli 0.165.0",
      "read go\npython3 -u -c 'import time\nfor i in range(" + std::to_string(kLoneLines) +
          "):\n    print(\"%05999d\" % i, flush=True)\n    time.sleep(0.002)'\n"
          "seq 1 " +
          std::to_string(kBulkLines) + "\nexit 0\n");
  std::string expected;
  for (int i = 0; i < kLoneLines; ++i) expected += fmt::format("{:05999d}\n", i);
  for (int i = 1; i <= kBulkLines; ++i) expected += fmt::format("{}\n", i);
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view", "session", "task", "approval"});

  struct Case {
    const char* name;
    bool to_file;
  };
  for (const Case& c : {Case{"a pipe read late", false}, Case{"a regular file", true}}) {
    SCOPED_TRACE(c.name);
    const auto [process_id, generation] = start_agent("phone", c.to_file ? "to-file" : "to-pipe");
    ASSERT_FALSE(process_id.empty());
    const auto out_file = folder_ / "out.txt";
    std::filesystem::remove(out_file);
    auto args = peer_args("phone", {"io", process_id, generation});
    std::unique_ptr<BackgroundRun> run;
    if (c.to_file) {
      args.insert(args.begin(),
                  {"-c", "exec \"$0\" \"$@\" > '" + out_file.string() + "'", QUORVEL_PEER_BINARY});
      run = std::make_unique<BackgroundRun>("/bin/sh", args);
    } else {
      run = std::make_unique<BackgroundRun>(QUORVEL_PEER_BINARY, args);
    }
    run->write("go\n");
    // Nothing read while the lone lines arrive: the pipe fills and the rest waits in
    // quorvel-peer.
    if (!c.to_file) {
      ASSERT_TRUE(quorvel::sys::testing::eventually([&] { return run->output_full(); }, 30s))
          << "the pipe never filled: " << run->output_waiting() << " bytes waiting";
    }
    ASSERT_TRUE(run->read_to_end(30s)) << run->so_far().err;
    auto ended = run->finish();
    EXPECT_EQ(ended.status, 0) << ended.err;
    std::string out = ended.out + "\n";
    if (c.to_file) {
      std::ifstream in(out_file);
      out.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected) << "the output differs from what the agent wrote";
  }
}

}  // namespace
}  // namespace quorvel::peer_testing
