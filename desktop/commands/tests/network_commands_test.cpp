/*
 * These tests drive the two network settings commands against a shell built by the fixture and
 * compare what they answer with three effects: the item text in the keyring, the relay list of the
 * live endpoint, and the events sent to the panel. Reading works on the keyring item alone, so it
 * is tested without starting the shell. Updating needs a running network, so those tests
 * initialize first, and one makes the network fail on purpose. A held pairing session is used as a
 * further witness, because a successful update drops it and a refused one must not.
 */
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "commands_fixture.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using network_settings::NetworkSettings;
using network_settings::NetworkUpdate;

// Adds a look at the live endpoint, so that a test can tell a relay that was applied from one that
// was merely saved.
class NetworkCommands : public testing::CommandsTest {
 protected:
  // Runs as a coroutine on the shell's state and keeps the network lock while it reads the relay
  // map, so an update cannot change it midway. The network value is dereferenced unchecked, so the
  // shell must have been initialized with a working network.
  std::vector<std::string> endpoint_relays() {
    return await([](runtime::AppState& state) -> Task<std::vector<std::string>> {
      auto slot = co_await state.network.lock.lock();
      co_return state.network.value->endpoint.relay_map().urls();
    }(state()));
  }
};

TEST_F(NetworkCommands, FreshKeyringAnswersTheDefaultsAndStoresNothing) {
  // Also before the daemon opened.
  EXPECT_EQ(await(get_network_settings(state())).value().settings,
            (NetworkSettings{false, std::string(network_settings::kDefaultRelayUrl), false}));
  // Reading must not write the defaults back: the item is still absent after the answer.
  EXPECT_FALSE(relay_item_text());
}

TEST_F(NetworkCommands, UpdateSavesAppliesForgetsTheInvitationAndTellsThePanel) {
  // The update needs a running endpoint, and the pairing started next gives it a held session to
  // forget.
  initialize_shell();
  auto session = await(start_pairing(state(), "main")).value();
  // Taken after the pairing started, so that the wait below looks for an event recorded from the
  // update onwards.
  const auto from = recorder_->size();
  auto answer = await(update_network_settings(state(), {true, "HTTPS://127.0.0.1:443", "key"}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, (NetworkSettings{true, "https://127.0.0.1/", true}));
  EXPECT_EQ(relay_item_text(),
            R"({"enabled":true,"relay_url":"https://127.0.0.1/","access_key":"key"})");
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://127.0.0.1/"});
  EXPECT_TRUE(recorder_->wait_for("tessel-changed", {}, from));
  EXPECT_FALSE(held_session());
  EXPECT_EQ(snapshot().pairing.state, "waiting");  // the daemon's window runs on
  EXPECT_EQ(await(get_network_settings(state())).value().settings, *answer);

  // The empty key removes the stored one.
  answer = await(update_network_settings(state(), {true, "https://127.0.0.1/", ""}));
  // The last member tells whether a key is stored, so it turns false; the key itself is not part
  // of the answer.
  EXPECT_EQ(*answer, (NetworkSettings{true, "https://127.0.0.1/", false}));
  EXPECT_EQ(relay_item_text(),
            R"({"enabled":true,"relay_url":"https://127.0.0.1/","access_key":null})");

  // Another private relay replaces the first; disabling gives the endpoint its default
  // relays back (none in this build) without the private one.
  ASSERT_TRUE(await(update_network_settings(state(), {true, "https://127.0.0.2", std::nullopt})));
  EXPECT_EQ(endpoint_relays(), std::vector<std::string>{"https://127.0.0.2/"});
  ASSERT_TRUE(await(update_network_settings(state(), {false, "https://127.0.0.2", std::nullopt})));
  EXPECT_TRUE(endpoint_relays().empty());
}

TEST_F(NetworkCommands, InvalidUpdatesChangeNothing) {
  // The starting state differs from the defaults in each thing checked at the end, so that a
  // half-applied update would show.
  initialize_shell();
  ASSERT_TRUE(await(update_network_settings(state(), {true, "https://127.0.0.1", "key"})));
  auto session = await(start_pairing(state(), "main")).value();
  const auto item = relay_item_text();
  const auto relays = endpoint_relays();
  const auto changed = recorder_->count("tessel-changed");
  // One broken rule per entry: a trailing space, a scheme other than https, a key of 257
  // characters, a control character in the key, and an empty address, which is refused even when
  // the relay is disabled.
  const NetworkUpdate invalid[] = {
      {true, "https://127.0.0.3 ", std::nullopt},
      {true, "http://127.0.0.3", std::nullopt},
      {true, "https://127.0.0.3", std::string(257, 'k')},
      {true, "https://127.0.0.3", "a\tb"},
      {false, "", std::nullopt},
  };
  for (const auto& update : invalid) {
    EXPECT_EQ(await(update_network_settings(state(), update)).error(),
              network_settings::invalid_network())
        << update.relay_url;
  }
  EXPECT_EQ(relay_item_text(), item);
  EXPECT_EQ(endpoint_relays(), relays);
  EXPECT_EQ(recorder_->count("tessel-changed"), changed);
  // A valid update would have forgotten this session, so finding it still held shows that the
  // refusal came before that step.
  EXPECT_EQ(held_session(), session.session_id);
}

TEST_F(NetworkCommands, PlantedItemsAreReadByTheRulesOfTheStore) {
  const NetworkSettings defaults{false, std::string(network_settings::kDefaultRelayUrl), false};
  // An answer about an unreadable item names the item by its keyring service and entry, in this
  // form.
  const std::string item = services_.relay_service + " / private-relay-v1";
  const std::string unreadable =
      "the item is not a JSON object with a boolean enabled, a string relay_url and an "
      "access_key string or null";
  // An item must be one whole JSON value without repeated members, so a second enabled or a stray
  // x after the brace makes it invalid. An array is read by position as enabled, address and key.
  // The address rule applies to an enabled relay: the same http address is invalid when enabled,
  // but returned as stored when disabled.
  const std::pair<const char*, NetworkSettingsAnswer> items[] = {
      {"{}", {defaults, {"invalid", unreadable, item}}},
      {R"({"enabled":false,"relay_url":"https://127.0.0.1/","enabled":false})",
       {defaults, {"invalid", unreadable, item}}},
      {R"({"enabled":false,"relay_url":"https://127.0.0.1/"}x)",
       {defaults, {"invalid", unreadable, item}}},
      // No peer service runs: nothing uses the relay yet.
      {R"([true,"https://127.0.0.1/","k"])",
       {NetworkSettings{true, "https://127.0.0.1/", true},
        {"configured", std::nullopt, std::nullopt}}},
      {R"({"enabled":true,"relay_url":"http://127.0.0.1/"})",
       {defaults, {"invalid", "relay_url must be an https URL with no path", item}}},
      {R"({"enabled":false,"relay_url":"http://127.0.0.1/"})",
       {NetworkSettings{false, "http://127.0.0.1/", false},
        {"default", std::nullopt, std::nullopt}}},
  };
  for (const auto& [text, expected] : items) {
    plant_relay_item(text);
    EXPECT_EQ(await(get_network_settings(state())).value(), expected) << text;
  }
}

TEST_F(NetworkCommands, WithoutAPeerServiceAnUpdateIsRefusedAndNothingSaved) {
  // The planted text differs from what the update would save, so the last check can tell whether
  // anything was written.
  plant_relay_item(R"({"enabled":true,"relay_url":"http://127.0.0.1/"})");
  const auto refused = agentd::types::TesselError::create("network_error", "no endpoint here");
  // The same error value must come back as the startup error, so it is made once and captured by
  // the replacement below.
  services_.start_network =
      [refused](std::shared_ptr<agentd::Daemon>, quorvel::peer::SecretKey,
                tessel_network::PeerNetwork) -> Task<Result<agentd::network::NetworkServer>> {
    co_return std::unexpected(refused);
  };
  // The failing start has to be in place before this call, which is what runs it.
  initialize_now();
  ASSERT_EQ(state().startup_error(), refused);
  EXPECT_EQ(snapshot().status.network.state, "error");
  // The update is valid in itself, so the refusal comes from the missing network and not from the
  // address.
  EXPECT_EQ(
      await(update_network_settings(state(), {true, "https://127.0.0.1", std::nullopt})).error(),
      runtime::errors::network_not_ready());
  EXPECT_EQ(relay_item_text(), R"({"enabled":true,"relay_url":"http://127.0.0.1/"})");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
