// Reading and changing the private relay settings; a change is applied at once to the
// running peer service's relays, without restarting its endpoint.

#include "agent_tessel_desktop_lib/commands/commands.hpp"
#include "agent_tessel_desktop_lib/runtime/blocking_job.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"

namespace agent_tessel_desktop_lib::commands {

using network_settings::NetworkSettings;
using network_settings::StoredNetwork;

// Puts the relay state beside the settings' own members, so the page receives one flat object.
quorvel::json::Json NetworkSettingsAnswer::to_json() const {
  auto value = settings.to_json();
  value["relay_state"] = relay_state.to_json();
  return value;
}

Task<Result<NetworkSettingsAnswer>> get_network_settings(AppState& state) {
  // Loaded before the network slot is taken, so a slow store does not hold up others who need the
  // slot.
  auto loading = runtime::load_usable_relay_settings(state.services());
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  NetworkSettingsAnswer answer{loaded->record.settings(), {}};
  auto slot = co_await state.network.lock.lock();
  // The pointer is valid only while `slot` is held, so the relay state must be worked out before
  // the slot is released. Without a lock or a running peer service it is null, and the stored
  // settings are still answered.
  const quorvel::peer::Endpoint* endpoint =
      slot && state.network.value ? &state.network.value->endpoint : nullptr;
  answer.relay_state = runtime::relay_state(*loaded, state.services().relay_item(),
                                            endpoint ? state.relay_in_use : std::nullopt, endpoint);
  co_return answer;
}

Task<Result<NetworkSettings>> update_network_settings(AppState& state,
                                                      network_settings::NetworkUpdate update) {
  // Lifecycle comes before any slot, the same order as in start_pairing. Holding it to the end
  // keeps a pairing start from running between the save and the dropping of the held invitation.
  auto lifecycle = co_await state.lifecycle.lock();
  if (!lifecycle) co_return std::unexpected(runtime::errors::shutting_down());
  if (auto daemon = runtime::service(state); !daemon) co_return std::unexpected(daemon.error());

  StoredNetwork saved;
  {
    auto slot = co_await state.network.lock.lock();
    if (!slot || !state.network.value)
      co_return std::unexpected(runtime::errors::network_not_ready());
    const auto& services = state.services();
    // Load, merge and save form one job under the network slot, so two updates cannot both start
    // from the same stored record and lose one change. The job owns its copies of the keychain
    // handle and item and takes over the update.
    auto changing = runtime::run_blocking_job(
        *services.blocking_pool,
        [keychain = services.keychain, item = services.relay_item(),
         update = std::move(update)]() -> Result<StoredNetwork> {
          auto stored = network_settings::load(*keychain, item);
          if (!stored) return stored;
          auto merged = stored->updated(update);
          // A merge that fails returns before the save, so the stored item stays as it was.
          if (!merged) return merged;
          if (auto written = network_settings::save(*keychain, *merged, item); !written) {
            return std::unexpected(written.error());
          }
          return merged;
        });
    auto changed = co_await std::move(changing);
    // Two layers of failure: the outer one means the job itself gave no result, the inner one is
    // the error that load, merge or save returned.
    if (!changed) co_return std::unexpected(runtime::errors::relay_settings_unsaved());
    if (!*changed) co_return std::unexpected(changed->error());
    saved = std::move(**changed);
    auto network = saved.network();
    if (!network) co_return std::unexpected(network.error());
    std::optional<tessel_network::PeerNetwork> private_relay;
    // Copied before `network` is moved away below. With no relay URL it stays empty, which clears
    // `relay_in_use` and starts no watch.
    if (network->relay_url) private_relay = *network;
    auto applying = state.network.value->apply_network(std::move(*network));
    co_await std::move(applying);
    state.relay_in_use = std::move(private_relay);
    if (state.relay_in_use) runtime::watch_relay_link(state);
  }
  {
    // The held invitation carries the old network hints.
    auto slot = co_await state.pair_session.lock.lock();
    // With nothing held, the next start_pairing builds a new invitation instead of handing out
    // this one again.
    state.pair_session.value.reset();
  }
  (void)state.emit("tessel-changed", nullptr);
  co_return saved.settings();
}

}  // namespace agent_tessel_desktop_lib::commands
