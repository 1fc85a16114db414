// The ordered shutdown over the shell state, without a window: the confirmation asked of
// the page, the daemon stopped before the peer service, the exit let through with code 0,
// and the requests that come while it runs.

#include "agent_tessel_desktop_lib/runtime/shutdown.hpp"

#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"
#include "agentd/daemon/errors.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using agentd::types::Result;

class Shutdown : public testing::ShellTest {
 protected:
  Shutdown() {
    services_.show_panel = [this] { ++panel_shown_; };
    services_.exit_application = [this](int code) {
      std::lock_guard lock(exits_mutex_);
      exits_.push_back(code);
    };
  }

  Result<> request(ExitConfirmation confirmation) {
    return await(request_shutdown(state(), confirmation));
  }
  std::vector<int> exits() {
    std::lock_guard lock(exits_mutex_);
    return exits_;
  }
  bool network_running() {
    return await([](AppState& state) -> quorvel::rt::Task<bool> {
      auto slot = co_await state.network.lock.lock();
      co_return state.network.value.has_value();
    }(state()));
  }
  // The flags as (shutdown_started, shutting_down, exit_allowed).
  std::tuple<bool, bool, bool> flags() {
    return {state().shutdown_started.load(), state().shutting_down.load(),
            state().exit_allowed.load()};
  }

  std::atomic<int> panel_shown_{0};
  std::mutex exits_mutex_;
  std::vector<int> exits_;
};

TEST_F(Shutdown, AnUnconfirmedRequestShowsThePanelAndAsksThePageToConfirm) {
  EXPECT_EQ(request(ExitConfirmation::unconfirmed), Result<>{});
  EXPECT_EQ(panel_shown_, 1);
  EXPECT_EQ(recorder_->count("confirm-exit"), 1u);
  EXPECT_EQ(flags(), std::make_tuple(false, false, false));
  EXPECT_TRUE(exits().empty());
}

TEST_F(Shutdown, AnUnconfirmedRequestThatFindsNoPageStopsTheHostInOrder) {
  initialize_now();
  ASSERT_FALSE(state().startup_error()) << state().startup_error()->message;
  auto daemon = state().daemon();
  recorder_->set_refusing(true);
  EXPECT_EQ(request(ExitConfirmation::unconfirmed), Result<>{});
  EXPECT_EQ(panel_shown_, 1);
  EXPECT_EQ(recorder_->count("confirm-exit"), 0u);
  EXPECT_EQ(flags(), std::make_tuple(true, true, true));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_TRUE(daemon->is_stopping());
  EXPECT_FALSE(network_running());
  const auto log = log_text();
  EXPECT_NE(log.find("No page to confirm the exit ("), std::string::npos) << log;
  EXPECT_NE(log.find("Owned host stopped"), std::string::npos) << log;
}

TEST_F(Shutdown, AConfirmedRequestStopsTheDaemonThenThePeerServiceAndExitsWithZero) {
  initialize_now();
  ASSERT_FALSE(state().startup_error()) << state().startup_error()->message;
  ASSERT_TRUE(network_running());
  auto daemon = state().daemon();
  auto receiver = daemon->subscribe();

  ASSERT_EQ(request(ExitConfirmation::confirmed), Result<>{});
  EXPECT_EQ(flags(), std::make_tuple(true, true, true));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_FALSE(network_running());
  EXPECT_TRUE(daemon->is_stopping());
  EXPECT_NE(log_text().find("Owned host stopped"), std::string::npos);
  EXPECT_EQ(service(state()).error(), errors::shutting_down());

  // The daemon's own order: "host-stopping", then the network stopped by the daemon and
  // again by the peer service (agent discovery's events may come between).
  std::vector<std::pair<std::string, quorvel::json::Json>> events;
  while (auto received = receiver.try_receive()) {
    if (received->kind != agentd::ReceivedEvent::Kind::event) continue;
    if (received->event.name == "agent-status-changed") continue;
    events.emplace_back(received->event.name, received->event.payload);
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "host-stopping");
  for (int i : {1, 2}) {
    EXPECT_EQ(events[i].first, "network-changed");
    EXPECT_EQ(events[i].second["state"], "stopped");
  }
  // From "host-stopping" on the daemon's snapshots fail, and the forwarder pushes nothing
  // but the daemon's snapshots: whatever event comes, the page gets none.
  const auto pushed = recorder_->count("tessel-snapshot");
  daemon->set_network("stopped", std::nullopt, std::nullopt);
  EXPECT_EQ(await(daemon->snapshot()).error(), agentd::errors::shutting_down());
  EXPECT_EQ(recorder_->count("tessel-snapshot"), pushed);

  // Once it has begun, every request returns at once and nothing more happens.
  const auto asked = recorder_->count("confirm-exit");
  EXPECT_EQ(request(ExitConfirmation::confirmed), Result<>{});
  EXPECT_EQ(request(ExitConfirmation::unconfirmed), Result<>{});
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(panel_shown_, 0);
  EXPECT_EQ(recorder_->count("confirm-exit"), asked);
}

TEST_F(Shutdown, WithoutAnOpenDaemonTheExitGoesOnAtOnce) {
  auto holder = hold_folder_lock();
  initialize_now();
  ASSERT_TRUE(state().startup_error());
  ASSERT_FALSE(state().daemon());
  ASSERT_EQ(request(ExitConfirmation::confirmed), Result<>{});
  EXPECT_EQ(flags(), std::make_tuple(true, true, true));
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_NE(log_text().find("Owned host stopped"), std::string::npos);
}

TEST_F(Shutdown, AnInitializationThatEndsDuringTheShutdownRecordsNothing) {
  ASSERT_EQ(request(ExitConfirmation::confirmed), Result<>{});
  const auto changed = recorder_->count("tessel-changed");
  initialize_now();
  EXPECT_FALSE(state().daemon());
  EXPECT_FALSE(state().startup_error());
  EXPECT_EQ(recorder_->count("tessel-changed"), changed);
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::runtime
