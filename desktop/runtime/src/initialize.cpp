#include "agent_tessel_desktop_lib/runtime/initialize.hpp"

#include <sodium.h>

#include "agent_tessel_desktop_lib/runtime/blocking_job.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/log.hpp"
#include "agent_tessel_desktop_lib/runtime/relay_state.hpp"
#include "agent_tessel_desktop_lib/runtime/snapshot_forwarder.hpp"
#include "agentd/identity/identity.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using agentd::types::Result;
using quorvel::rt::Task;

Task<> discover_agents(std::shared_ptr<agentd::Daemon> daemon) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto listing = daemon->list_agents(agentd::AgentListing::cached);
  auto listed = co_await std::move(listing);
  if (!listed) log().warn("Agent discovery failed ({})", listed.error().code);
}

// Opens the daemon on the blocking pool and, unless a shutdown began meanwhile, stores it
// and starts its snapshot forwarder and a first agent discovery.
Task<Result<>> open_daemon(AppState& state) {
  const auto& services = state.services();
  auto folder = services.data_folder();
  if (!folder) co_return std::unexpected(errors::data_folder_unknown());
  agentd::DaemonRuntime daemon_runtime{services.executor, services.clock, services.environment,
                                       services.blocking_pool};
  daemon_runtime.reactors = services.reactors;
  auto opening = run_blocking_job(
      *services.blocking_pool, [folder = *folder, daemon_runtime, specs = services.agent_specs]() {
        return agentd::Daemon::open_inner(folder, specs(daemon_runtime.environment),
                                          agentd::AgentSpecs::from_environment, daemon_runtime);
      });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(errors::daemon_open_failed());
  if (!*opened) co_return std::unexpected(opened->error());
  std::shared_ptr<agentd::Daemon> daemon = std::move(**opened);

  auto lifecycle = co_await state.lifecycle.lock();
  if (!lifecycle) co_return std::unexpected(errors::daemon_open_failed());
  // Dropping the new daemon closes it and frees its data folder.
  if (state.shutting_down.load()) co_return Result<>{};
  // Subscribed before the handle is published, so no event of the stored daemon is missed.
  auto receiver = daemon->subscribe();
  state.store_daemon(daemon);
  lifecycle->unlock();

  state.own_task(forward_snapshots(state.weak_from_this(), daemon, std::move(receiver)),
                 "snapshot forwarder");
  state.own_task(discover_agents(daemon), "startup agent discovery");
  co_return Result<>{};
}

Task<Result<quorvel::peer::SecretKey>> load_identity(const ShellServices& services) {
  auto loading = run_blocking_job(
      *services.blocking_pool, [keychain = services.keychain, service = services.identity_service,
                                account = services.identity_account]() {
        return agentd::identity::load_or_create(*keychain,
                                                agentd::identity::IdentityItem{service, account});
      });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(errors::identity_job_failed());
  if (!*loaded) co_return std::unexpected(loaded->error());
  co_return quorvel::peer::SecretKey((*loaded)->bytes());
}

// Loads the relay settings and starts the peer service; the caller holds lifecycle.
Task<Result<>> start_network(AppState& state, std::shared_ptr<agentd::Daemon> daemon,
                             quorvel::peer::SecretKey key) {
  const auto& services = state.services();
  auto loading = load_usable_relay_settings(services);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (loaded->invalid) {
    // The private relay is optional: the host serves its devices directly and through the
    // default relays, and says which item to mend.
    const auto item = services.relay_item();
    log().warn(
        "The stored private relay (keyring item {} / {}) is invalid: {}; using the "
        "default relays and direct connections",
        item.service, item.account, *loaded->invalid);
  }
  auto network = loaded->record.network();
  if (!network) co_return std::unexpected(network.error());
  std::optional<tessel_network::PeerNetwork> private_relay;
  if (network->relay_url) private_relay = *network;
  if (network->relay_url) {
    log().info("Configured relay: {}", *network->relay_url);
  } else {
    log().info("Using default public relays");
  }

  // A start given up at the limit is cancelled and awaited by the race, so nothing of it
  // runs on to write its network state after ours.
  auto starting = quorvel::rt::with_timeout(
      *services.clock, services.network_start_limit,
      services.start_network(std::move(daemon), key, std::move(*network)));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(errors::network_start_timeout());
  if (!*started) co_return std::unexpected(started->error());

  auto slot = co_await state.network.lock.lock();
  if (!slot) co_return std::unexpected(errors::network_start_timeout());
  state.network.value.reset();
  state.network.value.emplace(std::move(**started));
  state.relay_in_use = std::move(private_relay);
  if (state.relay_in_use) watch_relay_link(state);
  co_return Result<>{};
}

}  // namespace

Task<Result<>> initialize_inner(AppState& state) {
  if (!state.daemon()) {
    auto opening = open_daemon(state);
    auto opened = co_await std::move(opening);
    if (!opened) co_return opened;
  }
  auto daemon = state.daemon();
  // Only when a shutdown began while the daemon was being opened.
  if (!daemon) co_return Result<>{};
  {
    auto slot = co_await state.network.lock.lock();
    if (!slot) co_return Result<>{};
    if (state.network.value) co_return Result<>{};
  }

  auto identity = load_identity(state.services());
  auto key = co_await std::move(identity);
  if (!key) co_return std::unexpected(key.error());

  auto lifecycle = co_await state.lifecycle.lock();
  if (!lifecycle || state.shutting_down.load()) co_return Result<>{};
  auto starting = start_network(state, std::move(daemon), *key);
  co_return co_await std::move(starting);
}

Task<> initialize(AppState& state) {
  if (state.shutting_down.load()) co_return;
  if (state.initializing.exchange(true)) co_return;
  auto attempt = initialize_inner(state);
  auto outcome = co_await std::move(attempt);
  if (state.shutting_down.load()) {
    state.initializing.store(false);
    co_return;
  }
  if (outcome) {
    state.set_startup_error(std::nullopt);
    log().info("Embedded host initialized");
  } else {
    log().warn("Host initialization failed ({})", outcome.error().code);
    state.set_startup_error(outcome.error());
    if (auto daemon = state.daemon())
      daemon->set_network("error", std::nullopt, outcome.error().message);
  }
  state.initializing.store(false);
  (void)state.emit("tessel-changed", nullptr);
}

void spawn_initialize(AppState& state) {
  // The task holds the state so that an initialization outlives nobody's interest in it;
  // it ends on its own once the attempt has run.
  auto held = state.shared_from_this();
  state.own_task(
      [](std::shared_ptr<AppState> state) -> Task<> {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto attempt = initialize(*state);
        co_await std::move(attempt);
      }(std::move(held)),
      "initialization");
}

}  // namespace agent_tessel_desktop_lib::runtime
