/*
 * Drives the daemon-backed commands against an initialized shell and checks both their answers and
 * the events that follow. Results are read back through the daemon's snapshot, the recorded panel
 * events or a direct subscription, so a command that answers well but changes nothing is caught.
 * Most cases start with initialize_shell; the ones about startup and retry control that step
 * themselves.
 */
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "commands_fixture.hpp"

namespace agent_tessel_desktop_lib::commands {
namespace {

using agentd::types::AppSettings;
using agentd::types::TesselError;
using quorvel::json::Json;

class DaemonCommands : public testing::CommandsTest {};

// Every daemon-backed command answers the service check's error as it stands.
TEST_F(DaemonCommands, ServiceCheckAnswersBeforeTheDaemonOpensAndWhileShuttingDown) {
  // The ids and names are placeholders: the expected error must come from the service check,
  // before the daemon could judge them.
  auto all_refuse_with = [&](const TesselError& expected) {
    EXPECT_EQ(await(get_snapshot(state())).error(), expected);
    EXPECT_EQ(await(refresh_agents(state())).error(), expected);
    EXPECT_EQ(await(update_settings(state(), AppSettings{"x"})).error(), expected);
    EXPECT_EQ(await(revoke_device(state(), "d")).error(), expected);
    EXPECT_EQ(await(start_pairing(state(), "main")).error(), expected);
    EXPECT_EQ(await(approve_pairing(state(), "r", {"view"})).error(), expected);
    EXPECT_EQ(await(reject_pairing(state(), "r")).error(), expected);
    // A session id is given so that there is a target; without one the command would succeed
    // before reaching the check.
    EXPECT_EQ(await(cancel_pairing(state(), std::string("s"))).error(), expected);
    EXPECT_EQ(
        await(update_network_settings(state(), {false, "https://127.0.0.1", std::nullopt})).error(),
        expected);
  };
  // The shell is not initialized yet, so the check must report that it is starting.
  all_refuse_with(runtime::errors::starting());
  initialize_shell();
  // Only the flag is set and the daemon stays open, so the refusals come from the check and not
  // from an absent daemon.
  state().shutting_down = true;
  all_refuse_with(runtime::errors::shutting_down());
  // Without a target the cancel has nothing to do and no check to run; the relay settings
  // are read without one.
  EXPECT_TRUE(await(cancel_pairing(state(), std::nullopt)));
  EXPECT_TRUE(await(get_network_settings(state())));
}

TEST_F(DaemonCommands, SettingsNameRuleAndTheNameSavedUntrimmed) {
  initialize_shell();
  const auto rule =
      TesselError::create("invalid_params", "Name must contain 1 to 80 printable characters.");
  // Each character takes three bytes in UTF-8, so the name is 80 characters but 240 bytes: a limit
  // counted in bytes would refuse it.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "名";
  // Covers the limit itself, one character past it, blanks only (with the wide space U+3000), the
  // empty name, a control character, and a valid name with outer spaces.
  const std::pair<std::string, bool> names[] = {
      {eighty, true}, {eighty + "名", false}, {" \t\u3000 ", false},
      {"", false},    {"a\x01", false},       {"  主机 A  ", true},
  };
  for (const auto& [name, valid] : names) {
    auto updated = await(update_settings(state(), AppSettings{name}));
    if (valid) {
      EXPECT_TRUE(updated) << name;
      // Compared with the exact input: the blank-only name is refused, yet outer spaces of a valid
      // name must survive the save.
      EXPECT_EQ(snapshot().settings.device_name, name);
    } else {
      EXPECT_EQ(updated.error(), rule) << name;
    }
  }
  // The last valid name must also reach the panel in a snapshot event, spaces included.
  EXPECT_TRUE(recorder_->wait_for("tessel-snapshot", [](const Json& s) {
    return s["settings"]["device_name"] == "  主机 A  ";
  }));
}

TEST_F(DaemonCommands, SnapshotAndAgentRefresh) {
  initialize_shell();
  auto taken = await(get_snapshot(state()));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status.network.state, "ready");
  // Taken before the refresh, so that snapshots recorded during startup cannot satisfy the wait
  // below.
  const auto from = recorder_->size();
  auto agents = await(refresh_agents(state()));
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->size(), snapshot().agents.size());
  // The refresh's "agent-status-changed" reaches the panel as a snapshot.
  EXPECT_TRUE(recorder_->wait_for("tessel-snapshot", {}, from));
}

TEST_F(DaemonCommands, RevokeUnknownDeviceThenAPairedOneTwice) {
  initialize_shell();
  // A device that was never paired is an error, in contrast to the repeated revocation of a known
  // one below.
  EXPECT_EQ(await(revoke_device(state(), "never-paired")).error(),
            TesselError::create("not_found", "Device is not paired."));
  auto session = await(start_pairing(state(), "main")).value();
  auto request = present(session);
  ASSERT_TRUE(await(approve_pairing(state(), request.request_id, {"view"})));
  ASSERT_EQ(snapshot().devices.size(), 1u);
  // Subscribed only after the approval, so the receiver sees the events from here on.
  auto receiver = daemon().subscribe();
  ASSERT_TRUE(await(revoke_device(state(), request.device_id)));
  // Revoking again succeeds and announces itself again, hence the count of two below.
  ASSERT_TRUE(await(revoke_device(state(), request.device_id)));
  int revoked = 0;
  // Takes what is already queued without waiting, so both events must have been sent by the time
  // the awaited revocations return.
  while (auto received = receiver.try_receive())
    revoked += received->event.name == "device-revoked";
  EXPECT_EQ(revoked, 2);
  EXPECT_TRUE(snapshot().devices.empty());
}

TEST_F(DaemonCommands, RetryAfterAFailedStartRunsOnlyThePeerServicePart) {
  // The first start of the peer service fails; the next one is the real start.
  auto starts = std::make_shared<int>(0);
  // Must be replaced before initialize_now, which makes the first start. The counter sits behind a
  // shared pointer, so copies of the callable still count together.
  services_.start_network =
      [starts](
          std::shared_ptr<agentd::Daemon> daemon, quorvel::peer::SecretKey key,
          tessel_network::PeerNetwork network) -> Task<Result<agentd::network::NetworkServer>> {
    // The old value is tested: the first call sees 0 and fails, the second sees 1 and goes on to
    // the real start.
    if ((*starts)++ == 0) {
      co_return std::unexpected(agentd::types::TesselError::create("network_error", "first"));
    }
    auto starting = agentd::network::NetworkServer::start_with_network(std::move(daemon), key,
                                                                       std::move(network));
    co_return co_await std::move(starting);
  };
  // Not initialize_shell, whose assertions demand a start without an error.
  initialize_now();
  ASSERT_TRUE(state().startup_error());
  // The snapshot can be read although the start failed, since the daemon opened before the peer
  // service did; its instance id shows below whether the retry kept it.
  const auto instance = snapshot().service_instance;
  await(retry_daemon(state()));
  EXPECT_FALSE(state().startup_error());
  EXPECT_EQ(snapshot().service_instance, instance);  // the same daemon
  EXPECT_EQ(snapshot().status.network.state, "ready");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands
