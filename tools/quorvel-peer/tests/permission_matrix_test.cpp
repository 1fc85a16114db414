/*
 * Runs devices of different standings against one live host and compares each answer with what
 * their permissions allow. The fixture pairs the devices and starts their processes once per test,
 * and the tests then speak to the host through DeviceClient, whose answers are plain text such as
 * "ok null" or "CODE: MESSAGE". A table covers the RPC methods, and further tests cover pairing
 * and process streams and the end of a revoked device's connection. The last test restarts the
 * host with its standard error captured and searches its output for secrets.
 */
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "device_client.hpp"
#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

// These texts are compared whole, so a changed word in the host's message fails the tests. The
// three differ on purpose: a device that is not admitted, one that lacks a permission, and one
// that asks for a process it does not own.
constexpr const char* kNotAuthorized = "unauthorized: Device is not authorized.";
constexpr const char* kLacksPermission = "unauthorized: The device lacks the required permission.";
constexpr const char* kOtherDevice = "unauthorized: The process belongs to another device.";
// Compared as text and not as parsed JSON, so the order and spacing of the list count too.
constexpr const char* kCapabilities =
    R"(["io_resume_offsets_v1","io_lease_replace_v1","io_ndjson_records_v1"])";

// The devices' standings, one column of the table each.
enum Standing { unpaired, revoked, view, view_session, all_four, kStandings };
// Indexed by Standing. The names are also the key names used by pair() in SetUp and by connect(),
// so a name changed here must be changed there, or the client would connect with the key of an
// unpaired device.
constexpr const char* kStandingNames[kStandings] = {"unpaired", "revoked", "view", "view+session",
                                                    "all four"};

// What a request answers: an exact outcome ("ok null", "CODE: MESSAGE"), or "ok" plus a
// check of the body.
struct Expected {
  // With a body_check set, this is only the word "ok" for the reader, and the test requires the
  // "ok " prefix itself.
  std::string outcome;
  // Gets the parsed JSON after "ok ". Left null, it makes the test compare the whole answer with
  // outcome.
  std::function<bool(const Json& body)> body_check = nullptr;
};

class PermissionMatrixTest : public NetworkedHostTest {
 protected:
  struct Process {
    std::string id;
    std::string generation;
  };

  // The order matters: devices are paired over the running network, and processes are started for
  // devices that are already paired. The revoked device first holds all four permissions, so its
  // refusals come from the revocation and not from a lack of grants. The unpaired standing needs
  // no setup, as its key is simply never paired.
  void SetUp() override {
    NetworkedHostTest::SetUp();
    ASSERT_TRUE(start_network().contains("ok"));
    pair("revoked", {"view", "session", "task", "approval"});
    ASSERT_EQ(host_->call("revoke_device", {{"deviceId", device_id("revoked")}})["ok"], nullptr);
    pair("view", {"view"});
    pair("view+session", {"view", "session"});
    pair("all four", {"view", "session", "task", "approval"});
    // The all four device owns two processes, this one and its own, the view+session device one,
    // and the others none. The ListProcesses row expects exactly these counts of 2, 1 and 0.
    io_process_ = start("all four", "io");
    own_process_[view_session] = start("view+session", "own");
    own_process_[all_four] = start("all four", "own");
  }

  // Starts a process through the host's own command on behalf of a device, so the setup does not
  // depend on the RPC methods under test. On failure it records the error and returns an empty
  // Process.
  Process start(const std::string& device, const std::string& operation) {
    auto started = host_->call("start_process", {{"deviceId", device_id(device)},
                                                 {"operationId", operation},
                                                 {"agentId", "codex"},
                                                 {"cwd", (folder_ / "work").string()}});
    EXPECT_TRUE(started.contains("ok")) << started.dump();
    if (!started.contains("ok")) return {};
    return {started["ok"]["process_id"].get<std::string>(),
            started["ok"]["generation"].get<std::string>()};
  }

  // Connecting must succeed for every standing, even unpaired and revoked, because the refusal
  // comes later, when a stream is opened. The returned client holds its own connection, and a
  // failed connect is reported without ending the test.
  std::unique_ptr<DeviceClient> connect(Standing standing) {
    auto client =
        std::make_unique<DeviceClient>(runtime_, key_of(kStandingNames[standing]).string());
    auto failed = client->connect(endpoint_id_, "127.0.0.1:" + port_);
    EXPECT_FALSE(failed) << *failed;
    return client;
  }

  // The process a standing's requests name: its own where it has one, else another
  // device's.
  Process process_for(Standing standing) const {
    // An empty id marks a standing without a process. For view this yields io_process_, owned by
    // the all four device, which is how its GetProcessStatus request comes to be refused as
    // another device's.
    return own_process_[standing].id.empty() ? io_process_ : own_process_[standing];
  }

  static std::string process_body(const Process& process) {
    return json::dump_compact(Json{{"process_id", process.id}, {"generation", process.generation}});
  }

  // Kept apart from own_process_ so that StopProcess in the table ends the own process and not
  // this one.
  Process io_process_;
  Process own_process_[kStandings];
};

bool is_array_of_size(const Json& body, std::size_t size) {
  return body.is_array() && body.size() == size;
}

// Every row is sent by every standing before the next row starts, so the rows share the host's
// state and their order is part of the test.
TEST_F(PermissionMatrixTest, EveryMethodAnswersEachStandingExactlyAsItsPermissionsAllow) {
  const std::string cwd = (folder_ / "work").string();
  struct Row {
    const char* method;
    std::function<std::string(Standing)> body;
    // Indexed by standing - view, so view is 0, view+session 1 and all four 2. Unpaired and
    // revoked have no entry because their answer is the same for every method.
    Expected paired[3];  // view, view+session, all four
  };
  auto null_body = [](Standing) { return std::string("null"); };
  auto codex = [](Standing) { return std::string(R"({"agent_id":"codex"})"); };
  // The checks are built in two steps: the outer lambda takes the standing and returns one that
  // holds copies of its arguments, so it stays valid in the table after the outer call has
  // returned.
  auto own_only = [this](Standing standing, std::size_t count) {
    return [this, standing, count](const Json& body) {
      if (!body.is_array()) return false;
      // Ownership is checked for each entry as well as the count, so a foreign process in place of
      // an own one is caught even when the number is right.
      for (const auto& process : body) {
        if (process["owner_device_id"] != device_id(kStandingNames[standing])) return false;
      }
      return body.size() == count;
    };
  };
  auto record_of = [this](Standing standing) {
    return [this, standing](const Json& body) {
      return body.is_object() && body["process_id"] == process_for(standing).id &&
             body["owner_device_id"] == device_id(kStandingNames[standing]);
    };
  };
  // The identifier of a new process cannot be known beforehand, so the state and owner are checked
  // instead.
  auto started_by = [this](Standing standing) {
    return [this, standing](const Json& body) {
      return body.is_object() && body["state"] == "running" &&
             body["owner_device_id"] == device_id(kStandingNames[standing]);
    };
  };
  // How the process ends when it is stopped is left open: exited and failed both count as stopped,
  // while running does not.
  auto stopped = [this](Standing standing) {
    return [this, standing](const Json& body) {
      return body.is_object() && body["process_id"] == process_for(standing).id &&
             (body["state"] == "exited" || body["state"] == "failed");
    };
  };
  auto three_agents = [](const Json& body) { return is_array_of_size(body, 3); };
  auto empty_list = [](const Json& body) { return is_array_of_size(body, 0); };
  auto status_object = [](const Json& body) {
    return body.is_object() && body.contains("running");
  };

  // ListProcesses has to come before StartProcess, which adds a process for each standing allowed
  // to start one and would turn the counts 1 and 2 into 2 and 3.
  const Row rows[] = {
      {"Ping", null_body, {{"ok null"}, {"ok null"}, {"ok null"}}},
      {"GetCapabilities",
       null_body,
       {{std::string("ok ") + kCapabilities},
        {std::string("ok ") + kCapabilities},
        {std::string("ok ") + kCapabilities}}},
      {"ListAgents", null_body, {{"ok", three_agents}, {"ok", three_agents}, {"ok", three_agents}}},
      {"GetSystemInfo",
       null_body,
       {{"ok", status_object}, {"ok", status_object}, {"ok", status_object}}},
      {"ListProcesses",
       null_body,
       {{"ok", own_only(view, 0)},
        {"ok", own_only(view_session, 1)},
        {"ok", own_only(all_four, 2)}}},
      {"GetProcessStatus",
       [this](Standing s) { return process_body(process_for(s)); },
       {{kOtherDevice}, {"ok", record_of(view_session)}, {"ok", record_of(all_four)}}},
      {"ListAgentModels", codex, {{"ok", empty_list}, {"ok", empty_list}, {"ok", empty_list}}},
      {"ListAgentProjects", codex, {{"ok", empty_list}, {"ok", empty_list}, {"ok", empty_list}}},
      {"GetThreadMessages",
       [](Standing) { return std::string(R"({"agent_id":"codex","thread_id":"none"})"); },
       {{"ok", empty_list}, {"ok", empty_list}, {"ok", empty_list}}},
      {"StartProcess",
       [cwd](Standing s) {
         // Each standing uses its own operation identifier, different also from "io" and "own" in
         // SetUp, so that every request is a separate operation.
         return json::dump_compact(Json{{"operation_id", std::string("start ") + kStandingNames[s]},
                                        {"agent_id", "codex"},
                                        {"cwd", cwd}});
       },
       {{kLacksPermission}, {"ok", started_by(view_session)}, {"ok", started_by(all_four)}}},
      // Last: it ends the standings' own processes.
      {"StopProcess",
       [this](Standing s) {
         // For view this names the other device's process, yet the expected answer is the missing
         // permission and not the ownership error, which fixes the order of the two checks in the
         // host.
         const auto process = process_for(s);
         return json::dump_compact(Json{{"operation_id", std::string("stop ") + kStandingNames[s]},
                                        {"process_id", process.id},
                                        {"generation", process.generation}});
       },
       {{kLacksPermission}, {"ok", stopped(view_session)}, {"ok", stopped(all_four)}}},
  };

  // One connection per standing serves the whole table, so a refused call must also leave the
  // connection usable for the next one.
  std::unique_ptr<DeviceClient> clients[kStandings];
  for (int standing = 0; standing < kStandings; ++standing)
    clients[standing] = connect(Standing(standing));
  for (const auto& row : rows) {
    for (int s = 0; s < kStandings; ++s) {
      const auto standing = Standing(s);
      SCOPED_TRACE(std::string(row.method) + " from a device " + kStandingNames[standing]);
      // The body is built for unpaired and revoked devices as well, so they are refused with a
      // well-formed request naming a real process.
      const auto answer = clients[standing]->call(row.method, row.body(standing));
      // Unpaired and revoked devices are refused at the RPC stream's opening.
      const Expected expected =
          standing < view ? Expected{kNotAuthorized} : row.paired[standing - view];
      // An exact outcome ends the round here, since a refusal such as "unauthorized: ..." has no
      // body to parse.
      if (!expected.body_check) {
        EXPECT_EQ(answer, expected.outcome);
        continue;
      }
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The parsing below then skips these three characters.
      ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
      auto body = json::parse_strict(answer.substr(3));
      ASSERT_TRUE(body) << answer;
      EXPECT_TRUE(expected.body_check(*body)) << answer;
    }
  }
}

TEST_F(PermissionMatrixTest, PairingStreamsNeedNoPermissionAndIoStreamsNeedTaskAndApproval) {
  // The same two streams are opened for each standing, on a fresh connection each time.
  for (int s = 0; s < kStandings; ++s) {
    const auto standing = Standing(s);
    SCOPED_TRACE(kStandingNames[standing]);
    auto client = connect(standing);

    wyr_protocol::StreamOpen pairing;
    pairing.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Pairing);
    EXPECT_EQ(client->open(pairing), "ok null");
    // The session does not exist, so the refusal is about the invitation and not about the device.
    // That answer shows the request got past the opening even for unpaired and revoked devices.
    EXPECT_EQ(client->exchange(wyr_protocol::PairRequest{"no such session", "token", "phone"}),
              "unauthorized: Invitation is no longer active.");

    // The stream names a process of the all four device, so the last standing opens its own
    // process while the others fail before ownership could matter.
    wyr_protocol::StreamOpen io;
    io.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::ProcessIo);
    io.process_id = io_process_.id;
    io.generation = io_process_.generation;
    const auto opened = client->open(io);
    // One entry for each standing below all_four, which therefore must not be used as an index
    // here.
    const char* refusals[] = {kNotAuthorized, kNotAuthorized, kLacksPermission, kLacksPermission};
    if (standing != all_four) {
      EXPECT_EQ(opened, refusals[standing]);
      continue;
    }
    // A granted stream answers with a lease first, and only the beginning is compared because the
    // lease's value is not known beforehand.
    ASSERT_EQ(opened.rfind("ok {\"lease_id\":", 0), 0u) << opened;
    wyr_protocol::IoFrame input;
    input.data = "echo\n";
    // The frame sent to the process comes back with the same data, so input and output both pass
    // through the opened stream.
    EXPECT_EQ(client->exchange(input), "io 1 echo\n");
  }
}

TEST_F(PermissionMatrixTest, ARevokedDevicesLiveConnectionEndsWithinASecond) {
  auto client = connect(all_four);
  EXPECT_EQ(client->call("Ping", "null"), "ok null");
  // A process stream is held open during the revocation, so the connection has to end even while
  // it is in use and not only when idle.
  wyr_protocol::StreamOpen io;
  io.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::ProcessIo);
  io.process_id = io_process_.id;
  io.generation = io_process_.generation;
  ASSERT_EQ(client->open(io).rfind("ok ", 0), 0u);

  // Counted from the revocation's answer: the command's own time is the store's.
  ASSERT_EQ(host_->call("revoke_device", {{"deviceId", device_id("all four")}})["ok"], nullptr);
  const auto revoked_at = std::chrono::steady_clock::now();
  // The lambda captures nothing and takes the connection by value, so the coroutine's frame owns
  // what it uses after the lambda object itself is gone.
  auto closed = block_on(client->strand(),
                         [](peer::Connection connection) -> rt::Task<peer::ConnectionClose> {
                           auto closing = connection.closed();
                           co_return co_await std::move(closing);
                         }(client->connection()));
  const auto took = std::chrono::steady_clock::now() - revoked_at;
  EXPECT_LT(took, std::chrono::seconds(1));
  // The origin must be the peer, here the host. A connection lost to a timeout or closed by the
  // device itself would compare as different.
  EXPECT_EQ(closed, (peer::ConnectionClose{peer::ConnectionClose::Origin::peer,
                                           peer::ConnectionClose::Kind::application, 0,
                                           "connection ended"}));
  // The device is refused from then on.
  auto again = connect(all_four);
  // The new connection is still accepted, as for an unpaired device, and the refusal comes with
  // the first RPC.
  EXPECT_EQ(again->call("Ping", "null"), kNotAuthorized);
}

// Writes two lower-case digits per byte, the high half first: the byte 0x4f gives 4 and 15, so
// "4f". The loop variable is unsigned because a negative char would index before the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Uses the base fixture, since it needs its own host and none of the paired devices. It walks
// through a failed and a successful pairing to make the host produce output, then closes the host
// and searches what it wrote.
TEST_F(NetworkedHostTest, NoLogLineHoldsTheHostKeyAPairingTokenOrTheRelayAccessKey) {
  close_host();
  // The reopened host has its standard error captured from the start, so the lines written while
  // the network comes up are searched too.
  open_host(quorvel::test_host::HostStderr::capture);
  const std::string access_key = "relay-access-4f1c9a2e7b";
  ASSERT_TRUE(start_network({{"relayUrl", "https://127.0.0.1:9/"}, {"relayAccessKey", access_key}})
                  .contains("ok"));
  auto session = host_->call("start_pairing");
  ASSERT_TRUE(session.contains("ok")) << session.dump();
  const std::string token = session["ok"]["token"].get<std::string>();
  const std::string session_id = session["ok"]["session_id"].get<std::string>();

  // A wrong token, then the right one over a pairing stream, approved in the host.
  DeviceClient stranger(runtime_, key_of("stranger").string());
  ASSERT_FALSE(stranger.connect(endpoint_id_, "127.0.0.1:" + port_));
  wyr_protocol::StreamOpen pairing;
  pairing.kind = static_cast<std::int32_t>(wyr_protocol::StreamKind::Pairing);
  ASSERT_EQ(stranger.open(pairing), "ok null");
  // Only a refusal is required here; its exact text does not matter, because this step is there to
  // make the host handle a wrong token.
  EXPECT_NE(
      stranger.exchange(wyr_protocol::PairRequest{session_id, std::string(64, 'a'), "stranger"})
          .rfind("ok", 0),
      0u);
  DeviceClient phone(runtime_, key_of("phone").string());
  ASSERT_FALSE(phone.connect(endpoint_id_, "127.0.0.1:" + port_));
  ASSERT_EQ(phone.open(pairing), "ok null");
  // The first answer on the stream is the pending request, and next() below reads the decision
  // that follows on the same stream after the approval.
  auto pending = phone.exchange(wyr_protocol::PairRequest{session_id, token, "phone"});
  ASSERT_EQ(pending.rfind("ok ", 0), 0u) << pending;
  auto request = json::parse_strict(pending.substr(3));
  ASSERT_TRUE(request);
  ASSERT_EQ(host_->call("approve_pairing",
                        {{"requestId", (*request)["request_id"]}, {"permissions", {"view"}}})["ok"],
            nullptr);
  EXPECT_EQ(phone.next().rfind("ok ", 0), 0u);
  EXPECT_EQ(phone.call("Ping", "null"), "ok null");
  host_->call("stop_network");
  // The host must have exited before its output is read, or lines written during shutdown could be
  // missed.
  ASSERT_EQ(host_->close_and_wait(), 0);

  std::ifstream key_file(folder_ / "host.key", std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_file)),
                        std::istreambuf_iterator<char>());
  // Confirms that the real key was read: an empty string would be found in every line, and a cut
  // one would be the wrong text to search for.
  ASSERT_EQ(key.size(), 32u);
  // The key is searched for both as raw bytes and as hexadecimal text. The position in this list
  // is the number printed when a search fails.
  const std::string secrets[] = {hex(key), key, token, access_key};
  std::vector<std::string> lines;
  std::istringstream errors(host_->stderr_text());
  for (std::string line; std::getline(errors, line);) lines.push_back(line);
  // The one answer left out is recognised by the session identifier directly followed by the
  // endpoint identifier. Other output lines that mention the session are still searched.
  for (const auto& line : host_->output_lines()) {
    // The pairing window's own answer hands its token to the panel: that is its purpose.
    if (line.find("\"session_id\":\"" + session_id + "\",\"endpoint_id\"") != std::string::npos)
      continue;
    lines.push_back(line);
  }
  // With no captured lines the search below would pass without checking anything.
  EXPECT_GT(lines.size(), 5u);
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < std::size(secrets); ++i) {
      EXPECT_EQ(line.find(secrets[i]), std::string::npos) << "secret " << i << " in: " << line;
    }
  }
}

}  // namespace
}  // namespace quorvel::peer_testing
