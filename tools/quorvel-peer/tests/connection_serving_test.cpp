// Connections to the host's peer service from quorvel-peer processes: registration and
// the device's online view, revocation, the stream and request limits, and the network
// server's saved ports and relay changes across host processes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <thread>

#include "networked_host.hpp"

namespace quorvel::peer_testing {
namespace {

using namespace std::chrono_literals;
using quorvel::test_host::JsonLinesProcess;

constexpr auto kLineLimit = 10s;

using quorvel::sys::testing::eventually;
// How long the host may take to show a device's connection change.
constexpr auto kViewSettles = 5s;

Json closed_by(const std::string& origin, std::uint64_t code, const std::string& reason) {
  return {{"code", code}, {"reason", reason}, {"origin", origin}, {"kind", "application"}};
}

class ConnectionServingTest : public NetworkedHostTest {
 protected:
  // {"connection", "path_kind"} of `device` in the host's snapshot (path_kind null when
  // absent); null when the device is not listed.
  Json device_view(const std::string& device) {
    auto snapshot = host_->call("get_snapshot");
    const auto id = device_id(device);
    for (const auto& listed : snapshot["ok"]["devices"]) {
      if (listed["device_id"] == id) {
        return {{"connection", listed["connection"]},
                {"path_kind", listed.value("path_kind", Json())}};
      }
    }
    return Json();
  }

  // A `hold` of `device` whose stream opening has answered; `opening` receives that line.
  std::unique_ptr<JsonLinesProcess> hold(const std::string& device, Json& opening) {
    auto held = start_peer(device, {"hold"});
    auto line = held->read_line(kLineLimit);
    opening = line ? *line : Json();
    return held;
  }

  std::unique_ptr<JsonLinesProcess> hold_opened(const std::string& device) {
    Json opening;
    auto held = hold(device, opening);
    EXPECT_TRUE(opening.contains("opened")) << opening.dump();
    return held;
  }

  // Ends a hold from the device's side; its last line.
  static Json release(JsonLinesProcess& held) {
    held.close_input();
    auto line = held.read_line(kLineLimit);
    EXPECT_EQ(held.read_line(kLineLimit), std::nullopt);
    EXPECT_EQ(held.exit_code(), 0);
    return line ? *line : Json();
  }
};

TEST_F(ConnectionServingTest,
       UnpairedDeviceIsRefusedItsRpcStreamAndRegisteredOnceItIsPairedWhileConnected) {
  ASSERT_TRUE(start_network().contains("ok"));
  Json opening;
  auto stranger = hold("stranger", opening);
  EXPECT_EQ(
      opening,
      Json({{"refused", {{"code", "unauthorized"}, {"message", "Device is not authorized."}}}}));
  // The refusal ends the stream only: an unpaired device may stay to pair, through ticks.
  EXPECT_EQ(stranger->read_line(2500ms), std::nullopt);
  EXPECT_EQ(device_view("stranger"), Json());

  pair("stranger", {"view"});
  EXPECT_TRUE(eventually(
      [&] {
        return device_view("stranger") == Json({{"connection", "online"}, {"path_kind", "direct"}});
      },
      kViewSettles))
      << device_view("stranger").dump();
  EXPECT_EQ(release(*stranger), Json({{"closed", closed_by("device", 0, "done")}}));
}

TEST_F(ConnectionServingTest, DeviceIsOnlineWithItsPathWhileConnectedAndOfflineAfterItLeaves) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view"});
  EXPECT_EQ(device_view("phone"), Json({{"connection", "offline"}, {"path_kind", nullptr}}));

  Json opening;
  auto held = hold("phone", opening);
  EXPECT_EQ(opening["opened"]["path"], "direct")
      << "the device's own view of its path: " << opening.dump();
  EXPECT_TRUE(eventually(
      [&] {
        return device_view("phone") == Json({{"connection", "online"}, {"path_kind", "direct"}});
      },
      kViewSettles))
      << device_view("phone").dump();
  auto snapshot = host_->call("get_snapshot");
  EXPECT_EQ(snapshot["ok"]["status"]["connected_devices"], 1) << snapshot.dump();

  EXPECT_EQ(release(*held), Json({{"closed", closed_by("device", 0, "done")}}));
  EXPECT_TRUE(eventually(
      [&] {
        return device_view("phone") == Json({{"connection", "offline"}, {"path_kind", nullptr}});
      },
      kViewSettles))
      << device_view("phone").dump();
}

TEST_F(ConnectionServingTest, RevocationEndsTheDevicesLiveConnectionWithinASecondAndNoOther) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view"});
  pair("tablet", {"view"});
  auto phone = hold_opened("phone");
  auto tablet = hold_opened("tablet");

  const auto phone_id = device_id("phone");
  auto revoked = host_->call("revoke_device", {{"deviceId", phone_id}});
  // Counted from the revocation's answer: the stored revocation itself may take a while
  // on a loaded machine; the connection must follow it at once, not at a later timeout.
  const auto revoked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(revoked.contains("ok")) << revoked.dump();
  auto closed = phone->read_line(kLineLimit);
  const auto took = std::chrono::steady_clock::now() - revoked_at;
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Json({{"closed", closed_by("host", 0, "connection ended")}}));
  EXPECT_LT(took, 1s);
  EXPECT_EQ(phone->read_line(kLineLimit), std::nullopt);
  EXPECT_EQ(phone->exit_code(), 0);

  EXPECT_EQ(tablet->read_line(1500ms), std::nullopt);
  EXPECT_EQ(device_view("tablet")["connection"], "online");
  EXPECT_EQ(release(*tablet), Json({{"closed", closed_by("device", 0, "done")}}));
}

TEST_F(ConnectionServingTest, StreamAndRequestLimitsCloseTheConnectionWithTheirCodeAndReason) {
  ASSERT_TRUE(start_network().contains("ok"));
  pair("phone", {"view"});
  const Json request_refused = {{"code", "resource_limit"},
                                {"message", "Invalid RPC identifier or request limit exceeded."}};
  struct Case {
    const char* name;
    std::vector<std::string> flood;
    int streams;
    int answered;
    Json closed;             // null: the host left the connection open
    Json failure = nullptr;  // checked when the failure is the host's
  };
  // Each flood is a connection of its own, with a fresh rate-limit window. A stream
  // open takes one token from the window of 120, and so does each request.
  const std::vector<Case> cases = {
      {"eight streams are served", {"--streams", "8"}, 8, 0, nullptr},
      {"the ninth stream closes the connection",
       {"--streams", "9"},
       8,
       0,
       closed_by("host", 1, "stream limit")},
      {"the 120th token is the last one", {"--requests", "119"}, 1, 119, nullptr},
      {"a stream open beyond 120 tokens closes the connection",
       {"--requests", "119", "--streams", "2"},
       1,
       119,
       closed_by("host", 1, "request limit")},
      {"a request beyond 120 tokens ends its stream only",
       {"--requests", "120"},
       1,
       119,
       nullptr,
       request_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.flood;
    args.insert(args.begin(), "flood");
    args.insert(args.end(), {"--wait-ms", "1500"});
    auto run = peer("phone", args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto result = run.json();
    EXPECT_EQ(result["streams"], c.streams) << run.out;
    EXPECT_EQ(result["answered"], c.answered) << run.out;
    EXPECT_EQ(result["closed"], c.closed) << run.out;
    if (!c.failure.is_null()) {
      EXPECT_EQ(result["failure"], c.failure) << run.out;
    } else if (c.closed.is_null()) {
      EXPECT_EQ(result["failure"], nullptr) << run.out;
    }
  }
  // The limits ended those connections only: the device is served afresh.
  auto ping = rpc("phone", "Ping");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
}

TEST_F(ConnectionServingTest, RestartedHostBindsTheSavedPortsAgain) {
  auto first = start_network();
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  pair("phone", {"view"});
  ASSERT_EQ(close_host(), 0);

  open_host();
  auto second = start_network();
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["boundAddresses"], first["ok"]["boundAddresses"]);
  EXPECT_EQ(second["ok"]["endpointId"], first["ok"]["endpointId"]);
  auto ping = rpc("phone", "Ping");
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(ping.out, "null");
}

TEST_F(ConnectionServingTest, SavedPortHeldByAnotherProcessFailsTheStartWithTheBindErrorRecorded) {
  ASSERT_TRUE(start_network().contains("ok"));
  ASSERT_EQ(close_host(), 0);

  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << port_;

  open_host();
  const std::string message =
      "Could not bind the encrypted endpoint. Check whether another process is using its saved UDP "
      "port.";
  auto answer = start_network();
  EXPECT_EQ(answer["error"], Json({{"code", "network_error"}, {"message", message}}))
      << answer.dump();
  auto snapshot = host_->call("get_snapshot");
  EXPECT_EQ(snapshot["ok"]["status"]["network"],
            Json({{"state", "error"}, {"endpoint_id", nullptr}, {"detail", message}}))
      << snapshot.dump();
  ::close(holder);

  // The port is free again: the same saved ports bind.
  EXPECT_TRUE(start_network().contains("ok"));
}

TEST_F(ConnectionServingTest, RelayChangesApplyInPlaceAndLeaveConnectionsOpen) {
  const std::string a = "https://relay-a.invalid/";
  const std::string b = "https://relay-b.invalid/";
  struct Step {
    Json settings;
    std::vector<std::string> relays;
  };
  struct Case {
    const char* name;
    bool relays_enabled;
    Json start;
    std::vector<std::string> relays_at_start;
    std::vector<Step> steps;
  };
  // The default relay map is empty in this build, so "back to the defaults" leaves none.
  const std::vector<Case> cases = {
      {"a private relay replaced, rekeyed, dropped and set again",
       true,
       {{"relayUrl", "https://RELAY-A.invalid:443"}},
       {a},
       {{{{"relayUrl", "https://relay-b.invalid"}}, {b}},
        {{{"relayUrl", "https://relay-b.invalid"}, {"relayAccessKey", "second key"}}, {b}},
        {Json::object(), {}},
        {{{"relayUrl", a}}, {a}}}},
      {"relays disabled at start take a private relay later",
       false,
       {{"relayUrl", a}},
       {},
       {{{{"relayUrl", a}}, {a}}, {Json::object(), {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json start = c.start;
    start["relaysEnabled"] = c.relays_enabled;
    auto started = start_network(start);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    if (&c == &cases.front()) pair("phone", {"view"});  // pairing needs the network
    EXPECT_EQ(started["ok"]["relays"], Json(c.relays_at_start));
    auto held = hold_opened("phone");
    for (const auto& step : c.steps) {
      auto applied = host_->call("apply_network", step.settings);
      ASSERT_TRUE(applied.contains("ok")) << applied.dump();
      EXPECT_EQ(applied["ok"]["relays"], Json(step.relays)) << step.settings.dump();
      EXPECT_EQ(applied["ok"]["boundAddresses"], started["ok"]["boundAddresses"]);
    }
    EXPECT_EQ(held->read_line(500ms), std::nullopt) << "the connection survives relay changes";
    auto ping = rpc("phone", "Ping");
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_EQ(release(*held), Json({{"closed", closed_by("device", 0, "done")}}));
    EXPECT_EQ(host_->call("stop_network")["ok"], nullptr);
  }
}

}  // namespace
}  // namespace quorvel::peer_testing
