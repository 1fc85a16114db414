/*
 * These tests cover the command that opens a pairing window and returns an invitation. They check
 * the invitation's exact text, which window may ask for it, and when a repeated call gives the
 * same session or a new one. The shell holds the session it started and the daemon keeps its own
 * window, and several tests depend on the two getting out of step. An ended window must be
 * cancelled or replaced through the daemon, so tests that start more than one session cancel in
 * between.
 */
#include <regex>

#include "agent_tessel_desktop_lib/commands/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "commands_fixture.hpp"
#include "quorvel/sys/utc_time.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using agentd::types::PairSession;
using agentd::types::TesselError;
using quorvel::sys::testing::parse_utc_millis;

class StartPairing : public testing::CommandsTest {
 protected:
  void SetUp() override { initialize_shell(); }
};

TEST_F(StartPairing, InvitationTextExact) {
  // The name has characters outside ASCII, so the checks below can tell raw UTF-8 from escaped
  // text.
  ASSERT_TRUE(await(update_settings(state(), agentd::types::AppSettings{"主机 A"})));
  // Read before the call, so the time spent in the command cannot make the measured lifetime look
  // too short.
  const auto before = std::chrono::system_clock::now();
  auto started = await(start_pairing(state(), "main"));
  ASSERT_TRUE(started) << started.error().message;
  const auto& session = *started;

  // Sixty-four lower-case hexadecimal digits, which is 32 bytes.
  EXPECT_TRUE(std::regex_match(session.token, std::regex("[0-9a-f]{64}")));
  // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  EXPECT_TRUE(std::regex_match(
      session.session_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(session.expires_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  const auto expires = parse_utc_millis(session.expires_at);
  ASSERT_TRUE(expires);
  // The cast drops the fraction, so a lifetime of 120.4 seconds counts as 120. The bounds leave
  // room for that and for a slow call.
  const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*expires - before).count();
  EXPECT_GE(ahead, 118);
  EXPECT_LE(ahead, 121);
  EXPECT_EQ(session.endpoint_id, snapshot().status.network.endpoint_id);

  // The answer's members in their order.
  const auto answer = quorvel::json::dump_compact(agentd::types::to_json_value(session));
  // A prefix is compared, because the payload that follows is itself JSON and appears escaped
  // inside this string.
  EXPECT_TRUE(answer.starts_with("{\"session_id\":\"" + session.session_id +
                                 "\",\"endpoint_id\":\"" + session.endpoint_id + "\",\"token\":\"" +
                                 session.token + "\",\"expires_at\":\"" + session.expires_at +
                                 "\",\"qr_payload\":\""))
      << answer;

  // The invitation: its own text rebuilt from its parts, byte for byte.
  const auto invitation = nlohmann::json::parse(session.qr_payload);
  const auto urls = invitation.at("pair_urls");
  ASSERT_EQ(urls.size(), 1u);
  const std::string url = urls[0];
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:\d+/pair)"))) << url;
  const auto network = invitation.at("network");
  // The machine's own addresses at the endpoint's port (none on a host without interfaces).
  if (network.contains("direct_addresses")) {
    // An invitation carries eight direct addresses at most.
    EXPECT_LE(network["direct_addresses"].size(), 8u);
  }
  EXPECT_FALSE(network.contains("relay_url"));  // the endpoint reports no relay
  EXPECT_FALSE(network.contains("relay_access_key"));
  // The members stand in alphabetical order without spaces. The parsed network object can be
  // dumped back in, since the JSON library also sorts its keys and writes them compactly.
  const std::string expected = "{\"device_name\":\"主机 A\",\"endpoint_id\":\"" +
                               session.endpoint_id + "\",\"expires_at\":\"" + session.expires_at +
                               "\",\"network\":" + network.dump() + ",\"pair_urls\":[\"" + url +
                               "\"],\"session_id\":\"" + session.session_id + "\",\"token\":\"" +
                               session.token + "\",\"version\":1}";
  EXPECT_EQ(session.qr_payload, expected);
  EXPECT_NE(session.qr_payload.find("\xE4\xB8\xBB\xE6\x9C\xBA"), std::string::npos);  // 主机, raw

  // Asked again while the window waits: the very same session, no new listener.
  const auto listeners = listening_tcp_sockets();
  EXPECT_EQ(await(start_pairing(state(), "main")).value(), session);
  EXPECT_EQ(listening_tcp_sockets(), listeners);
  // And again once a device presented the token (pending).
  present(session);
  EXPECT_EQ(await(start_pairing(state(), "main")).value(), session);
}

TEST_F(StartPairing, OnlyTheMainWindowMayOpenOne) {
  EXPECT_EQ(await(start_pairing(state(), "settings")).error(), errors::not_main_window());
  // Still idle: the refusal came before the daemon opened a window.
  EXPECT_EQ(snapshot().pairing.state, "idle");
}

TEST_F(StartPairing, EndedWindowGivesANewSession) {
  auto first = await(start_pairing(state(), "main")).value();
  // Without this the next call would return the waiting session again.
  ASSERT_TRUE(await(cancel_pairing(state(), std::nullopt)));
  auto second = await(start_pairing(state(), "main")).value();
  EXPECT_NE(second.session_id, first.session_id);
  EXPECT_NE(second.token, first.token);
}

TEST_F(StartPairing, WindowNotHeldByTheShellRefusesANewStart) {
  // Started on the daemon directly, so the shell holds no session. It cannot hand out this one as
  // its own and passes on the daemon's conflict.
  auto foreign = await(daemon().start_pairing()).value();
  EXPECT_EQ(await(start_pairing(state(), "main")).error(),
            TesselError::create("conflict", "A pairing window is already active."));
  // The identifier is needed here, because a cancel without one goes by the session the shell
  // holds.
  ASSERT_TRUE(await(cancel_pairing(state(), foreign.session_id)));
  EXPECT_TRUE(await(start_pairing(state(), "main")));
}

TEST_F(StartPairing, EnabledPrivateRelayGoesIntoTheInvitationWithItsKey) {
  // Port 8443 is not the default for https, so it is kept in the normalised address. The key shows
  // that a space and a non-ASCII letter are allowed and arrive unchanged.
  ASSERT_TRUE(await(update_network_settings(state(), {true, "HTTPS://127.0.0.1:8443", "k é"})));
  auto session = await(start_pairing(state(), "main")).value();
  const auto network = nlohmann::json::parse(session.qr_payload).at("network");
  EXPECT_EQ(network.at("relay_url"), "https://127.0.0.1:8443/");
  EXPECT_EQ(network.at("relay_access_key"), "k é");
  // Disabled: the endpoint's own relay (none here) and no key.
  ASSERT_TRUE(
      await(update_network_settings(state(), {false, "https://127.0.0.1:8443", std::nullopt})));
  // The update made the shell forget the session, but the daemon's window runs on. It has to be
  // cancelled by its identifier, or the next start would end in a conflict.
  ASSERT_TRUE(await(cancel_pairing(state(), session.session_id)));
  session = await(start_pairing(state(), "main")).value();
  const auto plain = nlohmann::json::parse(session.qr_payload).at("network");
  EXPECT_FALSE(plain.contains("relay_url"));
  EXPECT_FALSE(plain.contains("relay_access_key"));
}

// An item the endpoint could not use is read as the defaults: the invitation goes without
// it, and the pairing starts.
TEST_F(StartPairing, AnUnusableRelayItemGoesIntoNoInvitation) {
  // The first two items are invalid and read as the defaults. The third is valid but disabled,
  // which keeps its address out of the invitation just the same.
  for (const char* item : {"{}", R"({"enabled":true,"relay_url":"http://127.0.0.1/"})",
                           R"({"enabled":false,"relay_url":"https://127.0.0.1/"})"}) {
    SCOPED_TRACE(item);
    plant_relay_item(item);
    auto started = await(start_pairing(state(), "main"));
    ASSERT_TRUE(started) << started.error().message;
    const auto network = nlohmann::json::parse(started->qr_payload).at("network");
    EXPECT_FALSE(network.contains("relay_url")) << network;
    EXPECT_EQ(snapshot().pairing.state, "waiting");
    // Ends the window, so that the next item is tried with a new invitation and not with the one
    // already made.
    ASSERT_TRUE(await(cancel_pairing(state(), started->session_id)));
  }
}

TEST_F(StartPairing, DevicePairsThroughTheListenerWithCurl) {
  auto session = await(start_pairing(state(), "main")).value();
  const std::string url = nlohmann::json::parse(session.qr_payload).at("pair_urls")[0];
  // The body is placed between single quotes for the shell, so none of its parts may contain one;
  // the token is hexadecimal and the rest is fixed.
  const std::string body = "{\"token\":\"" + session.token + "\",\"device_id\":\"" +
                           std::string(64, 'c') + "\",\"name\":\"curl device\"}";
  // The time limit keeps a listener that does not answer from hanging the test.
  const std::string command =
      "curl -sS --max-time 10 -H 'Content-Type: application/json' --data '" + body + "' " + url;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // Reached after the output was read to its end; it waits for curl to exit, so the request is
    // complete before the snapshot is taken.
    pclose(pipe);
  }
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false).value("ok", false), true) << out;
  const auto pairing = snapshot().pairing;
  EXPECT_EQ(pairing.state, "pending");
  ASSERT_TRUE(pairing.request);
  EXPECT_EQ(pairing.request->name, "curl device");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
