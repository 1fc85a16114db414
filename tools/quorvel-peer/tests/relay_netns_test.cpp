// A device and a host with no route between them, each joined to the relay's namespace:
// pairing, RPC and a process's I/O through the relay, the direct path once a route joins
// them, refused access keys, a relay restart and a relay removed from the settings.

#include <fstream>

#include "relay_netns.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;

// Writes a line, then echoes each input line until its input ends.
constexpr const char* kEchoAgent =
    "echo ready\n"
    "while read line; do echo \"echo:$line\"; done\n";

// The relay client's longest pause between attempts (8 s, up to a quarter more with jitter),
// and room for the registration itself: 0.2 s after the relay listened again, measured under
// AddressSanitizer at load 16 on 8 cores.
constexpr auto kLongestRelayPause = 10s;
constexpr auto kRegistrationUnderLoad = 5s;

class RelayBetweenNamespaces : public RelayNetnsTest {
 protected:
  void SetUp() override {
    RelayNetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_relay();
    open_host();
  }

  // Pairs `device` through the relay from an invitation, approving it with every permission.
  void pair_through_relay(const std::string& device) {
    auto pairing =
        device_in_background(device, {}, {"pair", "--invitation-file", "-", "--name", device});
    pairing->write(invitation() + "\n");
    ASSERT_TRUE(pairing->wait_for("\n", 30s, true)) << pairing->so_far().err;
    auto pending = quorvel::json::parse_strict(pairing->so_far().err);
    ASSERT_TRUE(pending && pending->is_object()) << pairing->so_far().err;
    EXPECT_EQ((*pending)["device_id"], device_id(device));
    auto approved =
        host_->call("approve_pairing", {{"requestId", (*pending)["request_id"]},
                                        {"permissions", {"view", "session", "task", "approval"}}});
    ASSERT_EQ(approved["ok"], nullptr) << approved.dump();
    auto run = pairing->finish(30s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.json()["state"], "approved") << run.out;
  }

  // A held connection's "opened" line, once printed (null when it was not).
  static Json opened_line(BackgroundRun& hold) {
    if (!hold.wait_for("\n", 30s)) return Json();
    auto line = hold.so_far().out.substr(0, hold.so_far().out.find('\n'));
    auto parsed = quorvel::json::parse_strict(line);
    return parsed ? *parsed : Json(line);
  }

  // Waits until the host's record of `device` shows it online on `path`.
  bool host_sees(const std::string& device, const std::string& path) {
    return quorvel::sys::testing::eventually(
        [&] {
          auto record = device_record(device);
          return record.is_object() && record["connection"] == "online" &&
                 record.contains("path_kind") && record["path_kind"] == path;
        },
        10s);
  }

  // Everything the host, the relay and the device runs wrote, for the key's absence.
  std::string every_log(const std::vector<PeerRun>& runs) {
    std::string text = host_->stderr_text() + (relay_ ? relay_->output() : std::string());
    for (const auto& line : host_->output_lines()) text += line + "\n";
    for (const auto& run : runs) text += run.out + run.err;
    return text;
  }
};

TEST_F(RelayNetnsTest, HostAndDeviceReachTheRelayButEachOtherOnlyOnceJoined) {
  const auto reaches = [](const NetworkNamespace& from, const std::string& address) {
    return from.run("ip route get " + address) == 0;
  };
  EXPECT_TRUE(reaches(*host_ns_, kRelayAddress));
  EXPECT_TRUE(reaches(*device_ns_, kRelayAddress));
  EXPECT_FALSE(reaches(*host_ns_, kDeviceAddress));
  EXPECT_FALSE(reaches(*device_ns_, kHostAddress));
  EXPECT_FALSE(reaches(*device_ns_, "192.0.2.1")) << "no way out but the namespaces' own links";
  start_relay();
  EXPECT_EQ(device_ns_->run(
                fmt::format("bash -c \"exec 3<>/dev/tcp/{}/{}\"", kRelayAddress, relay_port_)),
            0)
      << "the relay listens on its address";
  join_host_and_device();
  EXPECT_TRUE(reaches(*host_ns_, kDeviceAddress));
  EXPECT_TRUE(reaches(*device_ns_, kHostAddress));
}

TEST_F(RelayBetweenNamespaces, PairingRpcAndProcessIoGoThroughTheRelayUntilARouteJoinsThem) {
  quorvel::sys::testing::write_fake_tool(bin_, "codex", "codex-cli 0.165.0", kEchoAgent);
  ASSERT_TRUE(start_network().contains("ok"));
  ASSERT_TRUE(host_lists_relay(true, 15s)) << host_->stderr_text() << relay_->output();
  ASSERT_NO_FATAL_FAILURE(pair_through_relay("phone"));

  auto ping = device("phone", dial_host(), {"rpc", "Ping"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(ping.out, "null");
  auto agents = device("phone", dial_host(), {"rpc", "ListAgents"});
  EXPECT_EQ(agents.status, 0) << agents.out << agents.err;
  EXPECT_NE(agents.out.find("\"codex\""), std::string::npos) << agents.out;

  {
    auto hold = device_in_background("phone", dial_host(), {"hold"});
    const auto opened = opened_line(*hold);
    EXPECT_EQ(opened["opened"]["path"], "relay") << opened.dump() << hold->so_far().err;
    EXPECT_TRUE(host_sees("phone", "relay")) << device_record("phone").dump();
    hold->write("Ping\n");
    EXPECT_TRUE(hold->wait_for("\"answered\"", 15s)) << hold->so_far().out;
    EXPECT_EQ(hold->finish(15s).status, 0);
  }

  auto started = host_->call("start_process", {{"deviceId", device_id("phone")},
                                               {"operationId", "start-phone"},
                                               {"agentId", "codex"},
                                               {"cwd", (folder_ / "work").string()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  {
    auto io = device_in_background("phone", dial_host(),
                                   {"io", started["ok"]["process_id"].get<std::string>(),
                                    started["ok"]["generation"].get<std::string>(), "--events",
                                    (folder_ / "io.events").string()});
    ASSERT_TRUE(io->wait_for("ready\n", 30s)) << io->so_far().out << io->so_far().err;
    std::string expected = "ready\n";
    for (int i = 0; i < 200; ++i) {
      io->write(fmt::format("line {}\n", i));
      expected += fmt::format("echo:line {}\n", i);
    }
    EXPECT_TRUE(io->wait_for(expected, 30s))
        << io->so_far().out.size() << " bytes of " << expected.size();
    EXPECT_EQ(io->finish(15s).status, 3) << "the end of input detaches";
  }

  join_host_and_device();
  auto hold = device_in_background("phone", dial_host(), {"hold"});
  const auto opened = opened_line(*hold);
  EXPECT_EQ(opened["opened"]["path"], "direct") << opened.dump() << hold->so_far().err;
  EXPECT_TRUE(host_sees("phone", "direct")) << device_record("phone").dump();
  EXPECT_EQ(hold->finish(15s).status, 0);
}

TEST_F(RelayBetweenNamespaces, AMissingOrWrongAccessKeyIsRefusedWith401AndAppearsInNoLog) {
  const std::string wrong_key = "not-the-relay-access-key";
  const auto wrong_key_file = folder_ / "wrong-relay.key";
  std::ofstream(wrong_key_file) << wrong_key << "\n";
  struct Case {
    const char* name;
    std::optional<std::string> key;
  };
  const Case cases[] = {{"no key", std::nullopt}, {"a wrong key", wrong_key}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusals = [&] {
      std::size_t count = 0;
      const auto output = relay_->output();
      for (auto at = output.find("401"); at != std::string::npos; at = output.find("401", at + 1))
        ++count;
      return count;
    };
    const auto before = refusals();
    ASSERT_TRUE(start_network(c.key).contains("ok"));
    EXPECT_TRUE(quorvel::sys::testing::eventually([&] { return refusals() > before; }, 15s))
        << relay_->output();
    EXPECT_NE(relay_->output().find(fmt::format("refused the upgrade of {}", kHostAddress)),
              std::string::npos)
        << relay_->output();
    EXPECT_TRUE(host_lists_relay(false, 1s)) << "a refused relay is not in the host's address";
    EXPECT_EQ(host_->call("stop_network")["ok"], nullptr);
  }
  // A device with a wrong key cannot reach the host through the relay either.
  ASSERT_TRUE(start_network().contains("ok"));
  ASSERT_TRUE(host_lists_relay(true, 15s)) << host_->stderr_text();
  auto refused = device("phone",
                        {"--host", endpoint_id_, "--addr", host_address(), "--relay", relay_url(),
                         "--relay-key-file", wrong_key_file.string(), "--timeout-ms", "5000"},
                        {"rpc", "Ping"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.json()["code"], "network_error") << refused.out;

  EXPECT_EQ(host_->close_and_wait(), 0);
  const auto logs = every_log({refused});
  EXPECT_EQ(logs.find(kAccessKey), std::string::npos);
  EXPECT_EQ(logs.find(wrong_key), std::string::npos);
}

TEST_F(RelayBetweenNamespaces, AfterARelayRestartBothEndsRegisterAgainWithinSeconds) {
  ASSERT_TRUE(start_network().contains("ok"));
  ASSERT_TRUE(host_lists_relay(true, 15s)) << host_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(pair_through_relay("phone"));
  auto hold = device_in_background("phone", dial_host(), {"hold"});
  ASSERT_EQ(opened_line(*hold)["opened"]["path"], "relay") << hold->so_far().err;

  relay_->kill_now();
  relay_.reset();
  EXPECT_TRUE(host_lists_relay(false, 15s)) << "the relay's end is seen";
  start_relay();
  // Counted from the moment the relay listens again (its start took seconds of its own on a
  // loaded machine): the host's client sits out at most its longest pause, then registers.
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(host_lists_relay(true, 30s)) << host_->stderr_text();
  const auto registered_after = std::chrono::steady_clock::now() - restarted;
  EXPECT_LT(registered_after, kLongestRelayPause + kRegistrationUnderLoad);
  std::cout << "[ host registered again "
            << std::chrono::duration_cast<std::chrono::milliseconds>(registered_after).count()
            << " ms after the relay restarted ]\n";
  RecordProperty(
      "host_registered_again_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(registered_after).count()));

  // The connection held across the restart: a request on it, answered or not, tells
  // what became of it; a new connection goes through the new relay process either way.
  hold->write("Ping\n");
  const bool answered = hold->wait_for("\"answered\"", 40s);
  const auto held = hold->finish(15s);
  std::cout << "[ connection held across the relay restart: " << (answered ? "carried on" : "ended")
            << " ]\n"
            << held.out << "\n";
  auto ping = device("phone", dial_host(), {"rpc", "Ping"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_NE(relay_->output().find(fmt::format("registered from {}", kDeviceAddress)),
            std::string::npos)
      << relay_->output();
}

TEST_F(RelayBetweenNamespaces, ARelayRemovedByApplyNetworkIsNoLongerUsed) {
  ASSERT_TRUE(start_network().contains("ok"));
  ASSERT_TRUE(host_lists_relay(true, 15s)) << host_->stderr_text();
  ASSERT_NO_FATAL_FAILURE(pair_through_relay("phone"));

  auto applied = host_->call("apply_network", Json::object());
  ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  EXPECT_EQ(applied["ok"]["relays"], Json::array());
  EXPECT_TRUE(host_lists_relay(false, 10s));
  // The relay saw the host's client go.
  EXPECT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        return relay_->output().find(fmt::format("client {} closed", endpoint_id_)) !=
               std::string::npos;
      },
      10s))
      << relay_->output();

  auto refused = device("phone", dial_host(), {"rpc", "Ping"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.json()["code"], "network_error") << refused.out;

  // Named again, it serves again.
  auto back =
      host_->call("apply_network", {{"relayUrl", relay_url()}, {"relayAccessKey", kAccessKey}});
  ASSERT_TRUE(back.contains("ok")) << back.dump();
  ASSERT_TRUE(host_lists_relay(true, 15s)) << host_->stderr_text();
  auto ping = device("phone", dial_host(), {"rpc", "Ping"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
}

}  // namespace
}  // namespace quorvel::peer_testing
