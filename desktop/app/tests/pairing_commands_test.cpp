// The pairing and panel commands of the real application under Xvfb, through the page
// bridge, in a private D-Bus session with an unlocked throw-away keyring: the invitation
// byte for byte, devices pairing from it with `quorvel-peer` and with curl, the decisions,
// a start that fails late, the logs folder and the host's name.
#include <arpa/inet.h>
#include <ifaddrs.h>

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "quorvel/sys/utc_time.hpp"
#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::parse_utc_millis;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

const std::string null_reply = R"({"ok":true,"value":null})";

std::string error_reply(const std::string& code, const std::string& message) {
  return quorvel::json::dump_compact(
      Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

// The IPv4 and IPv6 addresses of this machine's interfaces, as text.
std::set<std::string> local_addresses() {
  std::set<std::string> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN];
    const auto family = entry->ifa_addr->sa_family;
    const void* address =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr)
        : family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
            : nullptr;
    if (address && ::inet_ntop(family, address, text, sizeof text)) found.insert(text);
  }
  ::freeifaddrs(list);
  return found;
}

class PairingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    LaunchOptions options = with_arguments({"--background"});
    options.environment = {{"QUORVEL_TEST_FOLDER_OPENER", opener_.string()}};
    app_ = std::make_unique<Quorvel>(x_, &bus_, home_.path(), options);
    ASSERT_TRUE(app_->wait_loaded());
    ASSERT_EQ(app_->eval(std::string(recording_listener) + "return true;"), true);
    const auto host = wait_for_ready_host(*app_, 60s);
    ASSERT_TRUE(host.ready) << host.last_snapshot << read_file(app_->output());
    settle();
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      std::cerr << "the application's output:\n" << read_file(app_->output());
    }
  }

  Quorvel& app() { return *app_; }
  Json snapshot() { return app_->invoke("get_snapshot")["value"]; }
  pid_t pid() { return app_->process().pid(); }

  // Waits until the start-up's events have all reached the page, then notes where the page
  // and the hub stand.
  void settle() {
    // The start-up's last events may have come before the recording began: the hub is
    // settled once its revision stays put across two looks half a second apart.
    Json seen;
    ASSERT_TRUE(eventually(
        [&] {
          const auto revision = snapshot()["revision"];
          const auto pushed = recorded_events(app(), "tessel-snapshot");
          const bool settled =
              revision == seen && (pushed.empty() || pushed.back()["revision"] == revision);
          seen = revision;
          if (!settled) {
            std::this_thread::sleep_for(500ms);
            return false;
          }
          base_revision_ = std::stoull(revision.get<std::string>());
          base_pushed_ = pushed.size();
          return true;
        },
        30s));
  }

  // Every daemon event since the start-up reached the page as one "tessel-snapshot": as
  // many snapshots as the hub's revision moved, in revision order, the last one current.
  void expect_a_snapshot_after_every_event() {
    Json pushed;
    std::uint64_t revision = 0;
    const bool caught_up = eventually(
        [&] {
          revision = std::stoull(snapshot()["revision"].get<std::string>());
          pushed = recorded_events(app(), "tessel-snapshot");
          return pushed.size() - base_pushed_ == revision - base_revision_ &&
                 pushed.back()["revision"] == std::to_string(revision);
        },
        30s);
    EXPECT_TRUE(caught_up) << (pushed.size() - base_pushed_) << " snapshots for "
                           << (revision - base_revision_) << " events";
    std::uint64_t previous = base_revision_;
    for (std::size_t i = base_pushed_; i < pushed.size(); ++i) {
      const auto shown = std::stoull(pushed[i]["revision"].get<std::string>());
      EXPECT_GE(shown, previous) << "snapshot " << i;
      previous = shown;
    }
  }

  // A pairing request sent to the invitation's HTTP listener with curl; the answer's body.
  std::string curl_pair(const std::string& url, const Json& body) {
    const auto out = home_.path() / "curl.out";
    const auto status =
        run_to_end({"curl", "-sS", "--max-time", "20", "-H", "Content-Type: application/json",
                    "--data", quorvel::json::dump_compact(body), url},
                   out);
    EXPECT_EQ(status, 0) << read_file(out);
    return read_file(out);
  }

  Json pairing_when(const std::string& state) {
    Json pairing;
    EXPECT_TRUE(eventually(
        [&] {
          pairing = snapshot()["pairing"];
          return pairing["state"] == state;
        },
        30s))
        << pairing;
    return pairing;
  }

  quorvel::sys::testing::TempFolder home_;
  std::filesystem::path opener_ = home_.path() / "opener";
  XServer x_{1280, 1024};
  // Lockable: a locked keyring fails a read at once, with no prompt to wait on.
  SessionBus bus_{Keyring::lockable};
  std::unique_ptr<Quorvel> app_;
  std::uint64_t base_revision_ = 0;
  std::size_t base_pushed_ = 0;
};

TEST_F(PairingCommands, TheInvitationIsExactAndASecondStartAnswersTheSameSession) {
  ASSERT_EQ(invoke_text(app(), "update_settings", {{"settings", {{"device_name", "主机 A"}}}}),
            null_reply);
  const auto listeners = listening_tcp_sockets(pid());
  const auto before = std::chrono::system_clock::now();
  const auto reply = invoke_text(app(), "start_pairing");
  const auto after = std::chrono::system_clock::now();
  const auto parsed = quorvel::json::parse_strict(reply);
  ASSERT_TRUE(parsed && (*parsed)["ok"] == true) << reply;
  const auto& value = (*parsed)["value"];
  const auto session_id = value["session_id"].get<std::string>();
  const auto endpoint_id = value["endpoint_id"].get<std::string>();
  const auto token = value["token"].get<std::string>();
  const auto expires_at = value["expires_at"].get<std::string>();
  const auto payload = value["qr_payload"].get<std::string>();

  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
  EXPECT_TRUE(std::regex_match(
      session_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << session_id;
  EXPECT_EQ(endpoint_id, snapshot()["status"]["network"]["endpoint_id"]);
  EXPECT_TRUE(std::regex_match(expires_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << expires_at;
  const auto expires = parse_utc_millis(expires_at);
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + 119s) << expires_at;
  EXPECT_LE(*expires, after + 121s) << expires_at;

  // The answer: its members in their order, compact, 主机 as raw UTF-8.
  EXPECT_EQ(reply, quorvel::json::dump_compact(Json{{"ok", true},
                                                    {"value",
                                                     {{"session_id", session_id},
                                                      {"endpoint_id", endpoint_id},
                                                      {"token", token},
                                                      {"expires_at", expires_at},
                                                      {"qr_payload", payload}}}}));
  EXPECT_NE(reply.find("\\\"device_name\\\":\\\"\xE4\xB8\xBB\xE6\x9C\xBA A\\\""), std::string::npos)
      << reply;

  // The invitation, rebuilt from what this machine has: the listener's URLs (the outward
  // address's when there is a route) and the endpoint's direct addresses, every one of them
  // an address of this machine's interfaces at the endpoint's port, loopback left out.
  const auto invitation = Json::parse(payload);
  const auto url = invitation["pair_urls"][0].get<std::string>();
  std::smatch port;
  ASSERT_TRUE(std::regex_match(url, port, std::regex(R"(http://127\.0\.0\.1:(\d+)/pair)"))) << url;
  Json urls = Json::array({url});
  if (const auto outward = outward_ipv4()) {
    urls.push_back("http://" + *outward + ":" + port[1].str() + "/pair");
  }
  const auto network = invitation["network"];
  const auto addresses = local_addresses();
  Json hints = Json::object();
  if (network.contains("direct_addresses")) {
    const auto direct = network["direct_addresses"];
    EXPECT_GE(direct.size(), 1u);
    EXPECT_LE(direct.size(), 8u);
    for (const auto& entry : direct) {
      const auto text = entry.get<std::string>();
      std::smatch parts;
      ASSERT_TRUE(std::regex_match(text, parts, std::regex(R"(\[?([^\]]+)\]?:(\d+))"))) << text;
      EXPECT_TRUE(addresses.contains(parts[1].str())) << text;
      EXPECT_FALSE(parts[1].str().starts_with("127.") || parts[1].str() == "::1") << text;
    }
    hints["direct_addresses"] = direct;
  }
  const std::string expected =
      "{\"device_name\":\"主机 A\",\"endpoint_id\":\"" + endpoint_id + "\",\"expires_at\":\"" +
      expires_at + "\",\"network\":" + quorvel::json::dump_compact(hints) +
      ",\"pair_urls\":" + quorvel::json::dump_compact(urls) + ",\"session_id\":\"" + session_id +
      "\",\"token\":\"" + token + "\",\"version\":1}";
  EXPECT_EQ(payload, expected);
  EXPECT_EQ(listening_tcp_sockets(pid()), listeners + 1);

  // Asked again while the window waits: the very same answer, no second listener.
  EXPECT_EQ(invoke_text(app(), "start_pairing"), reply);
  EXPECT_EQ(listening_tcp_sockets(pid()), listeners + 1);
  EXPECT_EQ(snapshot()["pairing"]["session_id"], session_id);
  expect_a_snapshot_after_every_event();
}

TEST_F(PairingCommands, ADevicePairsFromTheInvitationTextUnderThePermissionRules) {
  const auto started = app().invoke("start_pairing");
  ASSERT_EQ(started["ok"], true) << started;
  const auto invitation_text = started["value"]["qr_payload"].get<std::string>();
  ASSERT_TRUE(Json::parse(invitation_text)["network"].contains("direct_addresses"))
      << "the device dials the invitation's first direct address: " << invitation_text;

  // The invitation exactly as the panel draws it: the device dials its endpoint at its
  // first direct address (an address of this machine).
  Device phone(home_.path() / "devices", "phone");
  const auto out = home_.path() / "pair.out";
  const auto key = home_.path() / "devices" / "phone.key";
  Process pairing({QUORVEL_PEER_BINARY, "--key", key.string(), "pair", "--invitation",
                   invitation_text, "--name", "测试手机"},
                  device_environment(), -1, out);
  auto pending = pairing_when("pending");
  const auto request = pending["request"];
  EXPECT_EQ(request["device_id"], phone.id());
  EXPECT_EQ(request["name"], "测试手机");
  EXPECT_EQ(request["permissions"], Json::parse(R"(["view","session","task","approval"])"));
  const auto request_id = request["request_id"];

  struct Refusal {
    Json permissions;
    std::string message;
  };
  const Refusal refusals[] = {
      {Json::parse(R"(["view","task"])"),
       "Opaque Agent I/O requires task and approval permissions together."},
      {Json::parse(R"(["view","owner"])"),
       "Select only permissions offered by this pairing request."},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(invoke_text(app(), "approve_pairing",
                          {{"requestId", request_id}, {"permissions", refusal.permissions}}),
              error_reply("invalid_params", refusal.message))
        << refusal.permissions;
  }
  EXPECT_EQ(snapshot()["pairing"]["state"], "pending");

  EXPECT_EQ(
      invoke_text(app(), "approve_pairing",
                  {{"requestId", request_id},
                   {"permissions", Json::parse(R"(["view","task","view","session","approval"])")}}),
      null_reply);
  ASSERT_EQ(pairing.wait_for(30s), 0) << read_file(out);
  const auto sorted = Json::parse(R"(["approval","session","task","view"])");
  // The device hears of the approval; what it was granted is the stored device's.
  EXPECT_NE(read_file(out).find(R"("state":"approved")"), std::string::npos) << read_file(out);
  const auto devices = snapshot()["devices"];
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0]["device_id"], phone.id());
  EXPECT_EQ(devices[0]["name"], "测试手机");
  EXPECT_EQ(devices[0]["permissions"], sorted);
  EXPECT_EQ(snapshot()["pairing"]["state"], "approved");
  // Decided once.
  EXPECT_EQ(
      invoke_text(app(), "approve_pairing", {{"requestId", request_id}, {"permissions", sorted}}),
      error_reply("conflict", "The pairing request is no longer pending."));
  expect_a_snapshot_after_every_event();
}

TEST_F(PairingCommands, ACurlDeviceIsRejectedAndCancelsEndWindowsWithOrWithoutASessionId) {
  const auto first = app().invoke("start_pairing")["value"];
  const auto url = Json::parse(first["qr_payload"].get<std::string>())["pair_urls"][0];
  const auto curl_id = std::string(64, 'c');
  const auto answer =
      curl_pair(url.get<std::string>(),
                {{"token", first["token"]}, {"device_id", curl_id}, {"name", "curl device"}});
  EXPECT_EQ(Json::parse(answer, nullptr, false).value("ok", false), true) << answer;
  const auto pending = pairing_when("pending");
  EXPECT_EQ(pending["request"]["name"], "curl device");
  EXPECT_EQ(pending["request"]["device_id"], curl_id);

  EXPECT_EQ(invoke_text(app(), "reject_pairing", {{"requestId", pending["request"]["request_id"]}}),
            null_reply);
  const auto rejected = snapshot();
  EXPECT_EQ(rejected["pairing"]["state"], "rejected");
  EXPECT_EQ(rejected["pairing"]["request"]["state"], "rejected");
  EXPECT_TRUE(rejected["devices"].empty()) << rejected["devices"];

  // A new window after the rejection; an older session's identifier cancels nothing.
  const auto second = app().invoke("start_pairing")["value"];
  EXPECT_NE(second["session_id"], first["session_id"]);
  EXPECT_NE(second["token"], first["token"]);
  EXPECT_EQ(invoke_text(app(), "cancel_pairing", {{"sessionId", first["session_id"]}}),
            error_reply("conflict", "Pairing session is no longer current."));
  EXPECT_EQ(snapshot()["pairing"]["state"], "waiting");
  EXPECT_EQ(invoke_text(app(), "cancel_pairing", {{"sessionId", second["session_id"]}}),
            null_reply);
  EXPECT_EQ(snapshot()["pairing"]["state"], "cancelled");

  // Without an identifier: the session the shell holds, then nothing at all.
  const auto third = app().invoke("start_pairing")["value"];
  EXPECT_NE(third["session_id"], second["session_id"]);
  EXPECT_EQ(invoke_text(app(), "cancel_pairing", {{"sessionId", nullptr}}), null_reply);
  const auto cancelled = snapshot();
  EXPECT_EQ(cancelled["pairing"]["session_id"], third["session_id"]);
  EXPECT_EQ(cancelled["pairing"]["state"], "cancelled");
  EXPECT_EQ(invoke_text(app(), "cancel_pairing"), null_reply);
  EXPECT_EQ(snapshot()["revision"], cancelled["revision"]);
  expect_a_snapshot_after_every_event();
}

// A start that fails after the daemon opened its window (here the keyring is locked, so the
// relay settings cannot be read) ends that window and closes its listener before it
// answers, so the next start is not refused for two minutes. An item that cannot be used
// fails nothing: it is read as the defaults.
TEST_F(PairingCommands, AStartThatFailsLateLeavesNoWindowAndNoListener) {
  const auto listeners = listening_tcp_sockets(pid());
  // A stored item, so that the read needs the keyring unlocked.
  ASSERT_TRUE(
      store_secret(bus_, "dev.agent-tessel.desktop.relay", "private-relay-v1",
                   R"({"enabled":false,"relay_url":"https://127.0.0.1/","access_key":null})"));
  bus_.lock_keyring();
  EXPECT_EQ(invoke_text(app(), "start_pairing"),
            error_reply("credential_error", "无法访问系统中继凭据，请解锁钥匙串后重试。"));
  const auto failed = snapshot()["pairing"];
  EXPECT_EQ(failed["state"], "cancelled") << failed;
  EXPECT_EQ(listening_tcp_sockets(pid()), listeners);
  bus_.unlock_keyring();

  for (const char* item :
       {"{}", R"({"enabled":true,"relay_url":"http://127.0.0.1/","access_key":null})"}) {
    SCOPED_TRACE(item);
    ASSERT_TRUE(store_secret(bus_, "dev.agent-tessel.desktop.relay", "private-relay-v1", item));
    // Each window's listener lives on for its 120 seconds.
    const auto before = listening_tcp_sockets(pid());
    const auto started = app().invoke("start_pairing");
    ASSERT_EQ(started["ok"], true) << started;
    EXPECT_NE(started["value"]["session_id"], failed["session_id"]);
    EXPECT_EQ(snapshot()["pairing"]["state"], "waiting");
    EXPECT_EQ(listening_tcp_sockets(pid()), before + 1);
    EXPECT_EQ(invoke_text(app(), "cancel_pairing"), null_reply);
  }
  expect_a_snapshot_after_every_event();
}

TEST_F(PairingCommands, OpenLogsOpensTheFolderAgainAfterItWasDeletedAndReportsItsOpener) {
  const auto logs = home_.path() / "state/dev.agent-tessel.desktop/logs";
  const auto opened = home_.path() / "opened";
  const auto status = home_.path() / "opener-status";
  quorvel::sys::testing::write_script(opener_, "printf '%s' \"$1\" > '" + opened.string() +
                                                   "'\nexit \"$(cat '" + status.string() +
                                                   "')\"\n");
  quorvel::sys::testing::write_file(status, "0");
  std::filesystem::remove_all(logs);
  EXPECT_EQ(invoke_text(app(), "open_logs"), null_reply);
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(read_file(opened), logs.string());

  quorvel::sys::testing::write_file(status, "1");
  EXPECT_EQ(invoke_text(app(), "open_logs"), error_reply("native_error", "系统未能打开日志目录。"));
  std::filesystem::remove(opener_);
  EXPECT_EQ(invoke_text(app(), "open_logs"), error_reply("native_error", "无法打开日志目录。"));
}

TEST_F(PairingCommands, TheHostNameRuleHoldsThroughTheBridge) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "名";
  EXPECT_EQ(invoke_text(app(), "update_settings", {{"settings", {{"device_name", eighty}}}}),
            null_reply);
  EXPECT_EQ(snapshot()["settings"]["device_name"], eighty);
  const auto refused =
      error_reply("invalid_params", "Name must contain 1 to 80 printable characters.");
  for (const std::string& name : {eighty + "名", std::string(" \t\u3000 ")}) {
    EXPECT_EQ(invoke_text(app(), "update_settings", {{"settings", {{"device_name", name}}}}),
              refused)
        << name;
  }
  EXPECT_EQ(snapshot()["settings"]["device_name"], eighty);
  expect_a_snapshot_after_every_event();
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
