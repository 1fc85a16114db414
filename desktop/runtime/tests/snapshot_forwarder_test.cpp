/*
 * Follows a daemon event through the forwarder to the page: the event wakes the loop, a fresh
 * snapshot is taken, an ended pair session is forgotten, and the snapshot is emitted to the
 * recorder. The tests never call the forwarder; they initialize the shell, act on the daemon and
 * wait for a matching "tessel-snapshot". The recorder's size is noted before an action, so that
 * the wait cannot be satisfied by an older push.
 */
#include "agent_tessel_desktop_lib/runtime/snapshot_forwarder.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using quorvel::json::Json;
using quorvel::rt::Task;

class SnapshotForwarding : public testing::ShellTest {
 protected:
  void SetUp() override {
    initialize_now();
    ASSERT_TRUE(state().daemon());
    daemon_ = state().daemon();
  }

  // Writes under the lock the forwarder also takes before it compares and resets. Only the session
  // id matters to that comparison; the other fields are placeholders.
  void hold_session(const std::string& session_id) {
    await([](AppState& state, std::string id) -> Task<> {
      auto guard = co_await state.pair_session.lock.lock();
      state.pair_session.value = agentd::types::PairSession{id, "e", "t", "x", "{}"};
    }(state(), session_id));
  }
  std::optional<std::string> held_session() {
    return await([](AppState& state) -> Task<std::optional<std::string>> {
      auto guard = co_await state.pair_session.lock.lock();
      if (!state.pair_session.value) co_return std::nullopt;
      co_return state.pair_session.value->session_id;
    }(state()));
  }
  // The next snapshot pushed after position `from` whose pairing state is `state`.
  std::optional<Json> pushed_with_pairing(const std::string& pairing_state, std::size_t from) {
    return recorder_->wait_for(
        "tessel-snapshot",
        [&](const Json& snapshot) { return snapshot["pairing"]["state"] == pairing_state; }, from);
  }

  std::shared_ptr<agentd::Daemon> daemon_;
};

TEST_F(SnapshotForwarding, EveryDaemonEventPushesTheSnapshotAsTheDaemonGivesIt) {
  const auto from = recorder_->size();
  ASSERT_TRUE(daemon_->update_settings(agentd::types::AppSettings{"主机 A"}));
  auto pushed = recorder_->wait_for(
      "tessel-snapshot", [](const Json& s) { return s["settings"]["device_name"] == "主机 A"; },
      from);
  ASSERT_TRUE(pushed);
  // Compared with a snapshot asked of the daemon directly, which ties the pushed one to the same
  // running instance.
  EXPECT_EQ((*pushed)["service_instance"], snapshot().service_instance);
  EXPECT_TRUE((*pushed)["revision"].is_string());
}

TEST_F(SnapshotForwarding, EndedHeldSessionIsForgottenAndOthersAreLeftAlone) {
  // A window whose session the shell does not hold: ending it changes nothing.
  auto other = await(daemon_->start_pairing()).value();
  // The held id differs from the window about to be cancelled, so the forwarder sees an ended
  // pairing but finds no match and must not reset.
  hold_session("a-session-the-daemon-never-opened");
  auto from = recorder_->size();
  ASSERT_TRUE(await(daemon_->cancel_pairing(other.session_id)));
  ASSERT_TRUE(pushed_with_pairing("cancelled", from));
  // No extra wait is needed: the forwarder settles the held session before it emits, so once the
  // push is seen the decision has been made.
  EXPECT_EQ(held_session(), "a-session-the-daemon-never-opened");

  // While the held session's window is waiting the session stays; once it ends it goes,
  // and that snapshot is still pushed.
  auto held = await(daemon_->start_pairing()).value();
  hold_session(held.session_id);
  from = recorder_->size();
  ASSERT_TRUE(daemon_->update_settings(agentd::types::AppSettings{"while waiting"}));
  ASSERT_TRUE(recorder_->wait_for(
      "tessel-snapshot",
      [](const Json& s) {
        return s["settings"]["device_name"] == "while waiting" &&
               s["pairing"]["state"] == "waiting";
      },
      from));
  EXPECT_EQ(held_session(), held.session_id);
  // Taken anew because the recorder still holds the "cancelled" snapshot of the first window; an
  // older position would match that one and end the wait too early.
  from = recorder_->size();
  ASSERT_TRUE(await(daemon_->cancel_pairing(held.session_id)));
  ASSERT_TRUE(pushed_with_pairing("cancelled", from));
  EXPECT_FALSE(held_session());
}

TEST_F(SnapshotForwarding, FallingBehindStillPushesASnapshotAndKeepsRunning) {
  const auto from = recorder_->size();
  // Three times the hub's capacity, emitted without a pause, is meant to overrun the forwarder's
  // receiver so that it gets a lag notice in place of lost events.
  for (int i = 0; i < 3 * static_cast<int>(agentd::EventHub::kCapacity); ++i) {
    daemon_->hub().emit("burst", Json::object());
  }
  // Snapshots may be fewer than events, but the last one must have caught up with the final
  // revision, which the JSON carries as a string.
  const auto last = std::to_string(daemon_->hub().revision());
  ASSERT_TRUE(recorder_->wait_for(
      "tessel-snapshot", [&](const Json& s) { return s["revision"] == last; }, from));
  ASSERT_TRUE(daemon_->update_settings(agentd::types::AppSettings{"after"}));
  EXPECT_TRUE(recorder_->wait_for(
      "tessel-snapshot", [](const Json& s) { return s["settings"]["device_name"] == "after"; },
      from));
}

TEST_F(SnapshotForwarding, AFailedEmitIsIgnored) {
  recorder_->set_refusing(true);
  ASSERT_TRUE(daemon_->update_settings(agentd::types::AppSettings{"unseen"}));
  // Refusal has to be seen before it is switched off; otherwise the "unseen" push might arrive
  // late and be accepted, and no failed emit would have been tested.
  ASSERT_TRUE(recorder_->wait_refused());
  recorder_->set_refusing(false);
  const auto from = recorder_->size();
  ASSERT_TRUE(daemon_->update_settings(agentd::types::AppSettings{"seen"}));
  // A later push arriving proves that the refused emit did not end the forwarder's loop.
  EXPECT_TRUE(recorder_->wait_for(
      "tessel-snapshot", [](const Json& s) { return s["settings"]["device_name"] == "seen"; },
      from));
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::runtime
