// The relay settings and the host's start in the real application under Xvfb, in a private
// D-Bus session with an unlocked throw-away keyring, through the page bridge: the item as
// another program reads and writes it (secret-tool), the running endpoint's relays (the
// control channel), the page's events, and a data folder held by another process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

const std::string relay_service = "dev.agent-tessel.desktop.relay";
const std::string relay_account = "private-relay-v1";

const std::string null_reply = R"({"ok":true,"value":null})";
// The answer while no item is stored. It needs no running host: the test with the held data folder
// expects the same text.
const std::string default_settings =
    R"({"ok":true,"value":{"enabled":false,"relay_url":"https://relay.quorvel.invalid","has_access_key":false,"relay_state":{"state":"default","reason":null,"keyring_item":null}}})";

// Builds the reply as compact text because the tests compare whole replies as strings, so an extra
// or missing field fails too.
std::string error_reply(const std::string& code, const std::string& message) {
  return quorvel::json::dump_compact(
      Json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}
const std::string invalid_network =
    error_reply("invalid_network", "请输入有效的 HTTPS 中继地址与访问密钥。");

// Without `key` the field is left out and the stored key is kept; an empty string is sent as it is
// and removes the stored key.
Json update(bool enabled, const std::string& url, std::optional<std::string> key = std::nullopt) {
  Json settings = {{"enabled", enabled}, {"relay_url", url}};
  if (key) settings["access_key"] = *key;
  return {{"settings", settings}};
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class RelaySettings : public ::testing::Test {
 protected:
  // The recording listener is installed only after the page has loaded, so earlier events may be
  // absent from the record. Tests therefore compare against a count taken later, not against zero.
  // The checks are EXPECT because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  std::unique_ptr<Quorvel> launch() {
    auto app = std::make_unique<Quorvel>(x_, &bus_, home_.path(), with_arguments({"--background"}));
    EXPECT_TRUE(app->wait_loaded());
    EXPECT_EQ(app->eval(std::string(recording_listener) + "return true;"), true);
    return app;
  }
  // The snapshot once the host's first start has run to its end (network ready or error).
  Json started_snapshot(Quorvel& app) {
    Json reply;
    // An error reply has `ok` false and keeps the wait going, so this helper suits only a host
    // whose daemon opens. After a timeout the last reply is still returned, and the caller's own
    // checks then run on it.
    const bool started = eventually(
        [&] {
          reply = app.invoke("get_snapshot");
          const auto state = reply["value"]["status"]["network"]["state"];
          return reply.value("ok", false) && (state == "ready" || state == "error");
        },
        60s);
    EXPECT_TRUE(started) << reply << read_file(app.output());
    return reply["value"];
  }
  // Reads the keyring directly instead of asking the application, so a wrong reply cannot hide a
  // wrong item. It is nullopt when no item is stored.
  std::optional<std::string> relay_item() {
    return lookup_secret(bus_, relay_service, relay_account);
  }
  bool plant(const std::string& text) {
    return store_secret(bus_, relay_service, relay_account, text);
  }
  // Asks the running endpoint which relays it uses, which can differ from the stored settings: an
  // item planted after the start is not in use yet.
  Json relays(Quorvel& app) { return app.request({{"op", "relays"}})["ok"]; }
  std::string log() { return read_file(home_ / "state/dev.agent-tessel.desktop/logs/quorvel.log"); }

  // These belong to the fixture, so each test starts with its own folder, display and keyring. The
  // application is a local of the test body and is gone before they are destroyed.
  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

TEST_F(RelaySettings, AFreshKeyringAnswersTheDefaultsAndAnUpdateIsStoredAppliedAndAnnounced) {
  auto app = launch();
  ASSERT_EQ(started_snapshot(*app)["status"]["network"]["state"], "ready");
  EXPECT_EQ(invoke_text(*app, "get_network_settings"), default_settings);
  EXPECT_EQ(relay_item(), std::nullopt);
  EXPECT_EQ(relays(*app), Json::array());  // this build's preset has no public relays

  // Taken before the update, so the later check sees an announcement made by the update and not
  // one left from the start.
  const auto announced = recorded_events(*app, "tessel-changed").size();
  EXPECT_EQ(
      invoke_text(*app, "update_network_settings",
                  update(true, "HTTPS://Relay-A.Invalid:443", "k1")),
      R"({"ok":true,"value":{"enabled":true,"relay_url":"https://relay-a.invalid/","has_access_key":true}})");
  EXPECT_EQ(relay_item(),
            R"({"enabled":true,"relay_url":"https://relay-a.invalid/","access_key":"k1"})");
  EXPECT_EQ(relays(*app), Json::array({"https://relay-a.invalid/"}));
  // The change is announced, and so is each change of the relay's link after it.
  EXPECT_GE(recorded_events(*app, "tessel-changed").size(), announced + 1);
  auto answer = app->invoke("get_network_settings")["value"];
  // The link's state depends on how far the connection attempt has got, so either value is
  // accepted. It is then erased so that the remaining fields can be compared exactly.
  const auto link = answer["relay_state"]["state"];
  EXPECT_TRUE(link == "connecting" || link == "failed") << answer;
  answer.erase("relay_state");
  EXPECT_EQ(
      unordered(answer),
      unordered(Json::parse(
          R"({"enabled":true,"relay_url":"https://relay-a.invalid/","has_access_key":true})")));

  // The empty key removes the stored one; the relay stays.
  EXPECT_EQ(
      invoke_text(*app, "update_network_settings", update(true, "https://relay-a.invalid", "")),
      R"({"ok":true,"value":{"enabled":true,"relay_url":"https://relay-a.invalid/","has_access_key":false}})");
  EXPECT_EQ(relay_item(),
            R"({"enabled":true,"relay_url":"https://relay-a.invalid/","access_key":null})");
  EXPECT_EQ(relays(*app), Json::array({"https://relay-a.invalid/"}));

  // Refused updates leave the item, the endpoint and the page alone.
  ASSERT_TRUE(
      invoke_text(*app, "update_network_settings", update(true, "https://relay-a.invalid", "k2"))
          .starts_with(R"({"ok":true)"));
  // The name never resolves: once the link has failed, it stays failed for that cause.
  ASSERT_TRUE(eventually(
      [&] {
        return app->invoke("get_network_settings")["value"]["relay_state"]["state"] == "failed";
      },
      30s));
  // Both baselines are taken after the link has settled at "failed". While it was still
  // connecting, a change of its state would be announced as well and would spoil the equal event
  // count expected after the refusals.
  const auto item = relay_item();
  const auto changes = recorded_events(*app, "tessel-changed").size();
  struct Case {
    const char* name;
    Json args;
  };
  // Each case has one defect in either the URL or the key, and all must give the same error. Their
  // host and keys differ from the stored ones, so a refused update that was stored anyway would
  // show in the item.
  const Case refused[] = {
      {"a URL ending in a space", update(true, "https://other.example/ ", "k3")},
      {"an http URL", update(true, "http://other.example", "k3")},
      {"a key of 257 bytes", update(true, "https://other.example", std::string(257, 'k'))},
      {"a tab in the key", update(true, "https://other.example", "k\t3")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke_text(*app, "update_network_settings", c.args), invalid_network);
  }
  EXPECT_EQ(relay_item(), item);
  EXPECT_EQ(relays(*app), Json::array({"https://relay-a.invalid/"}));
  EXPECT_EQ(recorded_events(*app, "tessel-changed").size(), changes);

  // Disabled, the endpoint relays through its default relays again, without the private one.
  EXPECT_EQ(
      invoke_text(*app, "update_network_settings", update(false, "https://relay-a.invalid")),
      R"({"ok":true,"value":{"enabled":false,"relay_url":"https://relay-a.invalid/","has_access_key":true}})");
  // The private relay leaves the endpoint at once, without a restart, while its URL and key stay
  // stored. The update carried no key, so k2 from the earlier update is still there.
  EXPECT_EQ(relays(*app), Json::array());
  EXPECT_EQ(relay_item(),
            R"({"enabled":false,"relay_url":"https://relay-a.invalid/","access_key":"k2"})");
}

TEST_F(RelaySettings, PlantedItemsAreReadByTheStoresRules) {
  auto app = launch();
  // Waits for the first start to end, so that it cannot pick up an item planted below.
  started_snapshot(*app);
  // An unreadable item gives the default values, but relay_state tells it apart from an absent one
  // by naming the reason and the keyring item.
  const std::string unreadable =
      R"({"ok":true,"value":{"enabled":false,"relay_url":"https://relay.quorvel.invalid","has_access_key":false,"relay_state":{"state":"invalid","reason":"the item is not a JSON object with a boolean enabled, a string relay_url and an access_key string or null","keyring_item":"dev.agent-tessel.desktop.relay / private-relay-v1"}}})";
  struct Case {
    const char* item;
    std::string reply;
  };
  // The refused items are an object without its fields, one that repeats `enabled`, and one with
  // text after a value. The last case is accepted: an array is read by position as enabled,
  // relay_url and access_key, so its three elements give an enabled relay with a key.
  const Case cases[] = {
      {"{}", unreadable},
      {R"({"enabled":false,"relay_url":"https://relay-a.invalid/","enabled":false})", unreadable},
      {R"({"enabled":false,"relay_url":"https://relay-a.invalid/"} x)", unreadable},
      // Stored after the start: the endpoint does not use it before the next one.
      {R"([true,"https://relay-a.invalid/","k"])",
       R"({"ok":true,"value":{"enabled":true,"relay_url":"https://relay-a.invalid/","has_access_key":true,"relay_state":{"state":"configured","reason":null,"keyring_item":null}}})"},
  };
  // The application is not restarted between cases, so each reply shows that the item is read
  // again at every request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ASSERT_TRUE(plant(c.item));
    EXPECT_EQ(invoke_text(*app, "get_network_settings"), c.reply);
  }
}

TEST_F(RelaySettings, AnEnabledItemWithAnHttpUrlIsLeftOutAndTheHostStartsWithoutIt) {
  const std::string planted = R"({"enabled":true,"relay_url":"http://relay-a.invalid/"})";
  // Planted before the launch, because the host reads the item when it starts.
  ASSERT_TRUE(plant(planted));
  auto app = launch();
  // An invalid relay must not cost the user the host: the network gets ready on the default
  // relays, and the problem shows only in the log and in relay_state.
  const auto network = started_snapshot(*app)["status"]["network"];
  EXPECT_EQ(network["state"], "ready") << network;
  EXPECT_NE(log().find("The stored private relay (keyring item dev.agent-tessel.desktop.relay / "
                       "private-relay-v1) is invalid: relay_url must be an https URL with no "
                       "path; using the default relays and direct connections"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Host initialization failed"), std::string::npos) << log();
  // This item has the right JSON shape even without access_key, so the reason concerns the URL and
  // not the object. `enabled` is answered as false although the stored item says true.
  EXPECT_EQ(
      invoke_text(*app, "get_network_settings"),
      R"({"ok":true,"value":{"enabled":false,"relay_url":"https://relay.quorvel.invalid","has_access_key":false,"relay_state":{"state":"invalid","reason":"relay_url must be an https URL with no path","keyring_item":"dev.agent-tessel.desktop.relay / private-relay-v1"}}})");
  EXPECT_EQ(relays(*app), Json::array());
  // The stored item stays as it was until the user mends it.
  EXPECT_EQ(relay_item(), planted);
}

TEST_F(RelaySettings,
       WithTheDataFolderHeldByAnotherProcessTheDaemonBackedCommandsAnswerTheConflict) {
  const auto folder = home_ / "data/dev.agent-tessel.desktop";
  std::filesystem::create_directories(folder);
  const auto lock = folder / "host.lock";
  // flock keeps the lock for as long as the sleep runs, standing in for a second host. The folder
  // is made first because flock can create the lock file but not its parents.
  Process holder({"flock", lock.string(), "sleep", "1000000"}, environment_with({}));
  // With --nonblock, flock exits with 1 when another process has the lock, and the probe ends with
  // 0 if it got the lock itself. Waiting for 1 ensures that the application cannot start first and
  // take the lock.
  ASSERT_TRUE(eventually([&] {
    Process probe({"flock", "--nonblock", lock.string(), "true"}, environment_with({}));
    return probe.wait_for(20s) == 1;
  }));
  auto app = launch();
  const auto conflict =
      error_reply("conflict", "Another Quorvel host is using this data directory.");
  // The page can be loaded before the host's start has failed, so the conflict is waited for.
  // started_snapshot would not do here: it waits for a successful reply.
  ASSERT_TRUE(eventually([&] { return invoke_text(*app, "get_snapshot") == conflict; }, 60s))
      << invoke_text(*app, "get_snapshot");
  struct Case {
    const char* command;
    Json args;
  };
  const Case daemon_backed[] = {
      {"get_snapshot", Json::object()},
      {"refresh_agents", Json::object()},
      {"update_settings", {{"settings", {{"device_name", "桌面"}}}}},
      {"revoke_device", {{"deviceId", "device-1"}}},
      {"start_pairing", Json::object()},
      {"approve_pairing", {{"requestId", "request-1"}, {"permissions", {"view"}}}},
      {"reject_pairing", {{"requestId", "request-1"}}},
      {"cancel_pairing", {{"sessionId", "session-1"}}},
      {"update_network_settings", update(true, "https://relay-a.invalid", "k")},
  };
  for (const auto& c : daemon_backed) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(invoke_text(*app, c.command, c.args), conflict);
  }
  // Reading the settings needs only the keyring and still works. The refused update in the list
  // above must have stored nothing, so the defaults are answered and no item exists.
  EXPECT_EQ(invoke_text(*app, "get_network_settings"), default_settings);
  EXPECT_EQ(relay_item(), std::nullopt);

  // A retry runs the start again (and fails again) before it answers.
  EXPECT_EQ(invoke_text(*app, "retry_daemon"), null_reply);
  EXPECT_EQ(invoke_text(*app, "get_snapshot"), conflict);
  // One failure comes from the launch and one from the retry. The log names the error's code but
  // not its message, which the next check confirms.
  EXPECT_EQ(occurrences(log(), "Host initialization failed (conflict)"), 2u) << log();
  EXPECT_EQ(log().find("Another Quorvel host"), std::string::npos) << log();
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
