/*
 * Assembles one consistent view of the daemon from its hub, store, process manager, pairing state
 * and caches. The agent list is refreshed before any lock is taken; then the pairing lock, the
 * hub's state lock and the agents cache mutex are acquired in that order and held while the fields
 * are filled. The helpers below take the narrower mutexes themselves, in the order network,
 * connected, device paths.
 */
#include <algorithm>
#include <set>

#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/store/store.hpp"

namespace agentd {
namespace {

constexpr std::size_t kFinishedProcessesShown = 64;

}  // namespace

quorvel::rt::Task<types::Result<types::Snapshot>> Daemon::snapshot() {
  if (auto agents = co_await list_agents(AgentListing::cached); !agents)
    co_return std::unexpected(agents.error());
  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  // No co_await may follow while this guard is held: a suspended coroutine could resume, and
  // unlock, on another thread.
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  // An overdue pairing window is closed and announced before the revision is read, so the revision
  // covers the state returned.
  if (pairing.expire(clock().now())) {
    hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  }
  types::Snapshot snapshot;
  snapshot.service_instance = hub_->service_instance();
  snapshot.revision = std::to_string(hub_->revision());
  snapshot.status = status_unlocked();
  std::lock_guard agents_lock(agents_cache_mutex_);
  snapshot.agents = with_running(agents_cache_);
  auto devices = devices_unlocked();
  if (!devices) co_return std::unexpected(devices.error());
  snapshot.devices = std::move(*devices);
  snapshot.processes = processes_unlocked();
  snapshot.pairing = pairing.state;
  auto settings = this->settings();
  if (!settings) co_return std::unexpected(settings.error());
  snapshot.settings = std::move(*settings);
  co_return snapshot;
}

types::DaemonStatus Daemon::status_unlocked() const {
  types::DaemonStatus status;
  status.running = !is_stopping();
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(clock().now() - started_).count();
  // A clock behind started_ gives 0 and an uptime beyond 32 bits gives the maximum, instead of
  // wrapping.
  status.uptime_secs = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(uptime, 0, std::numeric_limits<std::uint32_t>::max()));
  std::lock_guard network_lock(network_mutex_);
  status.network = network_;
  const auto records = processes_->list();
  status.active_processes = static_cast<std::uint32_t>(std::count_if(
      records.begin(), records.end(), [](const auto& r) { return types::is_live_state(r.state); }));
  std::lock_guard connected_lock(connected_mutex_);
  status.connected_devices = static_cast<std::uint32_t>(connected_.size());
  return status;
}

types::Result<std::vector<types::PairedDevice>> Daemon::devices_unlocked() const {
  auto devices = store_->devices();
  if (!devices) return devices;
  std::lock_guard connected_lock(connected_mutex_);
  for (auto& device : *devices) {
    if (!connected_.contains(device.device_id)) continue;
    device.connection = "online";
    std::lock_guard paths_lock(device_paths_mutex_);
    if (auto it = device_paths_.find(device.device_id); it != device_paths_.end()) {
      device.path_kind = it->second;
    }
  }
  return devices;
}

std::vector<types::ProcessInfo> Daemon::processes_unlocked() const {
  auto records = processes_->list();
  std::set<std::string> listed;
  for (const auto& record : records) listed.insert(record.process_id);
  if (auto stored = store_->query_processes(store::ProcessQuery::newest)) {
    for (auto& record : *stored) {
      // The manager's record wins over a stored one with the same process_id, because its
      // identifier is already in the set.
      if (listed.insert(record.process_id).second) records.push_back(std::move(record));
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.process_id > b.process_id;
  });
  std::vector<types::ProcessInfo> shown;
  std::size_t finished = 0;
  for (auto& record : records) {
    // Live records short-circuit the count. With 3 running and 70 finished, 67 are shown; the sort
    // above makes the 6 dropped ones the earliest started.
    if (types::is_live_state(record.state) || ++finished <= kFinishedProcessesShown) {
      shown.push_back(std::move(record));
    }
  }
  return shown;
}

}  // namespace agentd
