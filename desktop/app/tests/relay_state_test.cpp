// What the settings answer says of the private relay in the real application, against what
// the running endpoint really does with it: an item that cannot be used leaves the host on
// its default relays and direct connections, a relay stored after the start waits for the
// next one, and a relay that fails every attempt is said to fail, with its cause, in the
// answer and once in the log. Invitations carry only a relay the endpoint uses.
#include <gtest/gtest.h>

#include <iostream>

#include "support/devices.hpp"
#include "support/gui_session.hpp"
#include "support/panel_driver.hpp"
#include "support/refusing_relay.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using quorvel::sys::testing::eventually;
using quorvel::sys::testing::read_file;
using namespace std::chrono_literals;

const std::string relay_service = "dev.agent-tessel.desktop.relay";
const std::string relay_account = "private-relay-v1";
const std::string keyring_item = relay_service + " / " + relay_account;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

enum class Appearance { light, dark };
void PrintTo(Appearance appearance, std::ostream* out) {
  *out << (appearance == Appearance::dark ? "dark" : "light");
}

class RelayStates : public ::testing::TestWithParam<Appearance> {
 protected:
  // One run on folders and a keyring of its own; `item` is stored before the start.
  struct Run {
    quorvel::sys::testing::TempFolder home;
    SessionBus bus;
    std::unique_ptr<Quorvel> app;
    bool ready = false;  // the host started: the rest of a case is worth running
  };
  std::unique_ptr<Run> start(const std::optional<std::string>& item) {
    auto run = std::make_unique<Run>();
    run->ready = false;
    if (item) {
      EXPECT_TRUE(store_secret(run->bus, relay_service, relay_account, *item));
    }
    LaunchOptions options;
    if (GetParam() == Appearance::dark) options.environment = {{"GTK_THEME", "Adwaita:dark"}};
    run->app = std::make_unique<Quorvel>(x_, &run->bus, run->home.path(), options);
    outputs_.push_back(run->app->output());
    if (!run->app->wait_loaded()) {
      ADD_FAILURE() << "the page never loaded";
      return run;
    }
    const auto host = wait_for_ready_host(*run->app, 60s);
    EXPECT_TRUE(host.ready) << "the host did not start: " << host.last_snapshot;
    run->ready = host.ready;
    return run;
  }
  std::string log(Run& run) {
    return read_file(run.home.path() / "state/dev.agent-tessel.desktop/logs/quorvel.log");
  }
  Json settings(Run& run) {
    const auto reply = run.app->invoke("get_network_settings");
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["value"];
  }
  // The invitation's "network" member; the pairing window is cancelled again.
  Json invitation_network(Run& run) {
    const auto session = run.app->invoke("start_pairing");
    EXPECT_EQ(session["ok"], true) << session;
    if (session["ok"] != true) return nullptr;
    const auto network = Json::parse(session["value"]["qr_payload"].get<std::string>())["network"];
    run.app->invoke("cancel_pairing", {{"sessionId", session["value"]["session_id"]}});
    return network;
  }
  void screenshot(Run& run, const std::string& name) {
    ASSERT_TRUE(click(*run.app, x_, "document.querySelector('button[aria-label=\"设置\"]')"));
    const auto path =
        screenshot_folder() /
        ("relay-" + name + (GetParam() == Appearance::dark ? "-dark" : "-light") + ".png");
    EXPECT_TRUE(settled_screenshot(*run.app, x_, path)) << path;
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& output : outputs_) std::cerr << output << ":\n" << read_file(output) << "\n";
  }

  XServer x_{1280, 1024};
  std::vector<std::filesystem::path> outputs_;
};

TEST_P(RelayStates, AnItemThatCannotBeUsedLeavesTheHostOnItsDefaultsAndSaysWhy) {
  const struct {
    const char* name;
    std::string item;
    std::string reason;
  } cases[] = {
      {"a path",
       R"({"enabled":true,"relay_url":"https://relay.example.net/relay","access_key":"k"})",
       "relay_url must be an https URL with no path"},
      {"no JSON", "relay.example.net",
       "the item is not a JSON object with a boolean enabled, a string relay_url and an "
       "access_key string or null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start(c.item);
    ASSERT_TRUE(run->ready);
    const Json expected = {
        {"enabled", false},
        {"relay_url", "https://relay.quorvel.invalid"},
        {"has_access_key", false},
        {"relay_state",
         {{"state", "invalid"}, {"reason", c.reason}, {"keyring_item", keyring_item}}}};
    EXPECT_EQ(unordered(settings(*run)), unordered(expected));
    EXPECT_EQ(occurrences(log(*run), "The stored private relay (keyring item " + keyring_item +
                                         ") is invalid: " + c.reason +
                                         "; using the default relays and direct connections"),
              1u)
        << log(*run);
    // A device on the same network pairs and is served.
    Device phone(run->home.path() / "phone");
    ASSERT_TRUE(phone.pair(*run->app));
    EXPECT_EQ(phone.rpc("GetSystemInfo", nullptr).first, 0);
    EXPECT_FALSE(invitation_network(*run).contains("relay_url"));
    if (std::string(c.name) == "a path") screenshot(*run, "invalid");
  }
}

TEST_P(RelayStates, ARelayStoredAfterTheStartWaitsForTheNextOneAndGoesIntoNoInvitation) {
  auto run = start(std::nullopt);
  ASSERT_TRUE(run->ready);
  EXPECT_EQ(
      unordered(settings(*run)["relay_state"]),
      unordered(Json({{"state", "default"}, {"reason", nullptr}, {"keyring_item", nullptr}})));
  ASSERT_TRUE(store_secret(
      run->bus, relay_service, relay_account,
      R"({"enabled":true,"relay_url":"https://relay.example.net/","access_key":"k"})"));
  const auto answer = settings(*run);
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(
      unordered(answer["relay_state"]),
      unordered(Json({{"state", "configured"}, {"reason", nullptr}, {"keyring_item", nullptr}})));
  const auto network = invitation_network(*run);
  EXPECT_FALSE(network.contains("relay_url")) << network;
  EXPECT_FALSE(network.contains("relay_access_key")) << network;
  screenshot(*run, "configured");
}

TEST_P(RelayStates, ARelayThatFailsEveryAttemptIsSaidToFailWithItsCauseOnce) {
  RefusingRelay relay;
  auto run = start(R"({"enabled":true,"relay_url":")" + relay.url() + R"(","access_key":"k1"})");
  ASSERT_TRUE(run->ready);
  Json state;
  ASSERT_TRUE(eventually(
      [&] {
        state = settings(*run)["relay_state"];
        return state["state"] == "failed";
      },
      30s))
      << "the relay's failure was never reported: " << state;
  ASSERT_TRUE(state["reason"].is_string()) << state;
  EXPECT_EQ(state["keyring_item"], nullptr);
  // More attempts fail for the same cause: the log says it once.
  const int seen = relay.attempts();
  ASSERT_TRUE(eventually([&] { return relay.attempts() >= seen + 2; }, 30s))
      << "the endpoint stopped trying the relay";
  const std::string line = "The private relay " + relay.url() +
                           " could not be reached: " + state["reason"].get<std::string>();
  EXPECT_EQ(occurrences(log(*run), line), 1u) << log(*run);
  // The endpoint uses the relay, so invitations carry it with its key.
  const auto network = invitation_network(*run);
  EXPECT_EQ(network["relay_url"], relay.url()) << network;
  EXPECT_EQ(network["relay_access_key"], "k1") << network;
  screenshot(*run, "failed");
}

TEST_P(RelayStates, ARelayWhereNothingListensIsSaidToFailForThatCause) {
  std::string url;
  {
    RefusingRelay closed;  // its port is free again once it is gone
    url = closed.url();
  }
  auto run = start(R"({"enabled":true,"relay_url":")" + url + R"(","access_key":"k1"})");
  ASSERT_TRUE(run->ready);
  const Json failed = {{"state", "failed"},
                       {"reason", "nothing listens at the relay's address"},
                       {"keyring_item", nullptr}};
  Json state;
  EXPECT_TRUE(eventually(
      [&] {
        state = settings(*run)["relay_state"];
        return unordered(state) == unordered(failed);
      },
      30s))
      << state;
  EXPECT_TRUE(eventually(
      [&] {
        return occurrences(log(*run), "The private relay " + url +
                                          " could not be reached: nothing listens at the "
                                          "relay's address") == 1;
      },
      10s))
      << log(*run);
}

INSTANTIATE_TEST_SUITE_P(Appearances, RelayStates,
                         ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) {
                           return info.param == Appearance::dark ? "Dark" : "Light";
                         });

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
