/*
 * Drives the shell's initialize() against a real daemon, keyring and temporary data folder, then
 * checks what it left in the state, the log and the page's events. A test that needs special
 * conditions puts them into services_, the keyring or the data folder before its first state()
 * call, because that call hands services_ to AppState::create. Outcomes are read back through
 * startup_error(), service() and the daemon's snapshot. Tests about overlapping work hold the
 * lifecycle lock to park an attempt halfway, and release it once the scene is set.
 */
#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using agentd::network::NetworkServer;
using agentd::types::Result;
using quorvel::rt::Task;

// The wait spins on the initializing flag without a limit, so an attempt must already be launched
// on the runtime; otherwise the test hangs instead of failing.
class Initialization : public testing::ShellTest {
 protected:
  // Waits until an attempt started elsewhere has passed its first checks.
  void wait_until_initializing() {
    while (!state().initializing.load()) std::this_thread::yield();
  }
};

TEST_F(Initialization, OpensTheDaemonStartsThePeerServiceAndTellsThePanel) {
  initialize_now();
  EXPECT_FALSE(state().startup_error());
  ASSERT_TRUE(std::filesystem::exists(data_folder() / "host.sqlite3"));
  const auto network = snapshot().status.network;
  EXPECT_EQ(network.state, "ready");
  ASSERT_TRUE(network.endpoint_id);
  EXPECT_EQ(network.endpoint_id->size(), 64u);
  // The count is exact: one finished attempt tells the page once, so the repeated attempt below
  // must bring it to 2.
  EXPECT_EQ(recorder_->count("tessel-changed"), 1u);
  const auto log = log_text();
  EXPECT_NE(log.find("info Using default public relays"), std::string::npos) << log;
  EXPECT_NE(log.find("info Embedded host initialized"), std::string::npos) << log;
  // Nothing was written to the relay settings item.
  EXPECT_FALSE(relay_item_text());

  // Again: nothing new is started, the panel hears of it once more.
  initialize_now();
  EXPECT_EQ(snapshot().status.network.endpoint_id, network.endpoint_id);
  EXPECT_EQ(recorder_->count("tessel-changed"), 2u);
  EXPECT_FALSE(state().startup_error());
}

TEST_F(Initialization, EachDeviceIsPlacedOnTheShellsReactors) {
  initialize_now();
  auto daemon = state().daemon();
  ASSERT_TRUE(daemon);
  // Placement by the same name has to give the same executor, which makes the fixture's own
  // reactors_ a valid reference. The second check rules out a device running on the runtime's
  // general executor.
  const auto placed = daemon->place("device-a");
  EXPECT_EQ(placed.executor(), reactors_->place("device-a").executor());
  EXPECT_NE(placed.executor(), asio::any_io_executor(runtime_->executor()));
}

TEST_F(Initialization, FolderHeldByAnotherProcessIsRecordedAndLoggedWithItsCodeOnly) {
  // The helper returns only after the child process has printed its line, so the lock is already
  // taken when initialization tries to open the folder.
  auto holder = hold_folder_lock();
  initialize_now();
  const auto conflict = agentd::types::TesselError::create(
      "conflict", "Another Quorvel host is using this data directory.");
  EXPECT_EQ(state().startup_error(), conflict);
  EXPECT_EQ(service(state()).error(), conflict);
  EXPECT_FALSE(state().daemon());
  EXPECT_EQ(recorder_->count("tessel-changed"), 1u);
  // The full sentence goes to startup_error() and to callers of service(), while the log gets the
  // bare code; the second check fails if the message leaks into the log.
  const auto log = log_text();
  EXPECT_NE(log.find("warning Host initialization failed (conflict)"), std::string::npos) << log;
  EXPECT_EQ(log.find(conflict.message), std::string::npos) << log;

  // Once the folder is free, a retry opens it and clears the error.
  holder.reset();
  initialize_now();
  EXPECT_FALSE(state().startup_error());
  EXPECT_TRUE(service(state()));
}

TEST_F(Initialization, EnabledRelayItemThatDoesNotValidateIsLeftOutAndTheHostStartsWithoutIt) {
  // The item is well-formed and enabled but uses http, so it fails the https rule. The result is a
  // warning and the default relays, not a startup error.
  plant_relay_item(R"({"enabled":true,"relay_url":"http://127.0.0.1:9/"})");
  initialize_now();
  EXPECT_FALSE(state().startup_error());
  ASSERT_TRUE(service(state()));
  const auto network = snapshot().status.network;
  EXPECT_EQ(network.state, "ready");
  EXPECT_TRUE(network.endpoint_id);
  const auto log = log_text();
  EXPECT_NE(log.find("warning The stored private relay (keyring item " + services_.relay_service +
                     " / private-relay-v1) is invalid: relay_url must be an https URL with no "
                     "path; using the default relays and direct connections"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Using default public relays"), std::string::npos) << log;
}

TEST_F(Initialization, ConfiguredRelayIsLoggedAndGivenToTheEndpoint) {
  plant_relay_item(R"({"enabled":true,"relay_url":"HTTPS://127.0.0.1:7443","access_key":"k"})");
  initialize_now();
  ASSERT_FALSE(state().startup_error());
  EXPECT_NE(log_text().find("Configured relay: https://127.0.0.1:7443/"), std::string::npos);
  // The server may only be looked at under the network lock, and that lock is awaited, hence a
  // small coroutine instead of a direct read.
  auto urls = await([](AppState& state) -> Task<std::vector<std::string>> {
    auto slot = co_await state.network.lock.lock();
    co_return state.network.value->endpoint.relay_map().urls();
  }(state()));
  // Comparing the whole list also shows that no default relay was added beside the configured one.
  EXPECT_EQ(urls, std::vector<std::string>{"https://127.0.0.1:7443/"});
}

TEST_F(Initialization, StartGivenUpAtTheLimitNeverWritesReadyOverError) {
  // Both replacements must be in place before state() is first called further down.
  services_.clock = &manual_clock_;
  // A start that hangs, and when it is abandoned still tries to report "ready".
  services_.start_network = [](std::shared_ptr<agentd::Daemon> daemon, quorvel::peer::SecretKey,
                               tessel_network::PeerNetwork) -> Task<Result<NetworkServer>> {
    daemon->set_network("starting", std::nullopt, std::nullopt);
    // Nobody else can reach this local object, so the wait ends only when the start is abandoned.
    // Its result is ignored on purpose, so that the code after it still runs.
    quorvel::rt::Notify never;
    (void)co_await never.wait_changed(never.generation());
    daemon->set_network("ready", std::string(64, 'a'), std::nullopt);
    co_return std::unexpected(agentd::types::TesselError::create("network_error", "late"));
  };
  auto attempt = asio::co_spawn(asio::make_strand(runtime_->executor()), initialize(state()),
                                asio::use_future);
  // The race's timer is armed some moment after the attempt starts: move the clock on
  // until the attempt has given up.
  while (attempt.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    // An advance made before the timer exists has no effect on it, so one step would not be
    // dependable. Each 20 ms of real waiting adds another 16 s until the future is ready.
    manual_clock_.advance(std::chrono::seconds(16));
  }
  attempt.get();
  EXPECT_EQ(state().startup_error(), errors::network_start_timeout());
  // Read after the attempt has ended, so a late "ready" from the abandoned start would show here
  // in place of the error and its detail.
  const auto network = snapshot().status.network;
  EXPECT_EQ(network.state, "error");
  EXPECT_EQ(network.detail, errors::network_start_timeout().message);
  EXPECT_TRUE(service(state()));  // the daemon's commands still work
}

TEST_F(Initialization, SecondAttemptWhileOneRunsReturnsAtOnceWithoutAnEvent) {
  // Holding this lock parks the first attempt after it has raised the initializing flag, which is
  // the window the second call must hit.
  auto lifecycle = await(state().lifecycle.lock());
  auto first = asio::co_spawn(asio::make_strand(runtime_->executor()), initialize(state()),
                              asio::use_future);
  // Without this wait the call below could become the first attempt itself and block on the
  // lifecycle lock this very thread holds, and the test would never end.
  wait_until_initializing();
  initialize_now();  // returns while the first still waits for the lifecycle lock
  EXPECT_EQ(recorder_->count("tessel-changed"), 0u);
  lifecycle.reset();
  first.get();
  EXPECT_EQ(recorder_->count("tessel-changed"), 1u);
  EXPECT_FALSE(state().initializing.load());
}

TEST_F(Initialization, ShutdownWhileTheDaemonOpensDropsItAndTellsNobody) {
  auto lifecycle = await(state().lifecycle.lock());
  auto attempt = asio::co_spawn(asio::make_strand(runtime_->executor()), initialize(state()),
                                asio::use_future);
  wait_until_initializing();
  // Set while the attempt is parked: it passed its first checks with the flag still false, so it
  // has to notice the shutdown later, once the lock is granted.
  state().shutting_down = true;
  lifecycle.reset();
  attempt.get();
  EXPECT_FALSE(state().daemon());
  EXPECT_FALSE(state().startup_error());
  // The total is checked, not one event name, so nothing at all may have reached the page.
  EXPECT_EQ(recorder_->size(), 0u);
  EXPECT_FALSE(state().initializing.load());
  // The dropped daemon freed its folder.
  EXPECT_TRUE(agentd::Daemon::open_inner(data_folder(), {}, agentd::AgentSpecs::as_given,
                                         agentd::DaemonRuntime{runtime_->executor()}));
  // And no attempt runs any more.
  initialize_now();
  EXPECT_EQ(recorder_->size(), 0u);
}

TEST_F(Initialization, UnresolvableDataFolderIsTheShellsOwnError) {
  // An empty optional stands for a folder that cannot be determined; the error must be both
  // recorded and returned by service().
  services_.data_folder = [] { return std::optional<std::filesystem::path>(); };
  initialize_now();
  EXPECT_EQ(state().startup_error(), errors::data_folder_unknown());
  EXPECT_EQ(service(state()).error(), errors::data_folder_unknown());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::runtime
