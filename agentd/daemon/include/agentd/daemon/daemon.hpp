#pragma once
// The host object: owns the metadata store, the event hub, the process manager and
// the in-memory state that is never stored. Shared through std::shared_ptr by the
// shell, the peer service and every task that serves a peer.
//
// Lock order (outermost first): ops_lock, then the pairing lock or refresh_lock
// (asynchronous); the hub's state lock; then network_, agents_cache_, connected_,
// device_paths_ (a holder of one may take a later one, never an earlier one); the
// process manager's locks; the store's connection lock. No blocking lock is held
// across a co_await.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_adapters/adapter_spec.hpp"
#include "agent_adapters/agent_info.hpp"
#include "agentd/daemon/history_reads.hpp"
#include "agentd/daemon/pairing.hpp"
#include "agentd/events/event_hub.hpp"
#include "agentd/identity/identity.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/rt/async_mutex.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/random.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/sys/environment.hpp"
#include "quorvel/sys/folder_lock.hpp"

namespace agentd::store {
class Store;
}
namespace agentd::process {
class ProcessManager;
}

namespace agentd {

// What the daemon runs on: the executor of its own tasks (the pairing watchdog, the
// process supervisors), its clock (not owned; outlives every task of the daemon) and the
// environment whose PATH and HOME agent discovery, probes, agent launches and history
// reads use; the pool for blocking reads done for peers (not owned; outlives the daemon;
// null runs them on the calling task); the source of its pairing tokens, UUIDs and
// input leases (not owned; outlives every task of the daemon); the reactors a device's
// connections and its agents' tasks are placed on (not owned; outlives every task of the
// daemon; null runs them on `executor`).
struct DaemonRuntime {
  asio::any_io_executor executor;
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();
  quorvel::sys::Environment environment = quorvel::sys::Environment::current();
  asio::thread_pool* blocking_pool = nullptr;
  quorvel::rt::RandomSource* random = &quorvel::rt::system_random();
  quorvel::rt::Reactors* reactors = nullptr;
};

// Where the agent tools a discovery probes come from.
enum class AgentSpecs {
  as_given,          // exactly the specs given at open (tests' fake tools)
  from_environment,  // the production table, built again from the environment each time
};

// What a listing of the agents reads.
enum class AgentListing {
  cached,      // the discovery cache when it holds a listing, else a fresh discovery
  discovered,  // a fresh discovery, kept in the cache
};

// What the store and the host's identity tell together.
enum class StoreContinuity {
  first_run,  // both new: a host's first start
  kept,       // the store holds what earlier runs wrote
  lost,       // the identity of an earlier run, but a store made anew: it was emptied or removed
};

// What a paired device's connection did: registered (the first of its connections), or
// ended (its last one).
enum class DeviceConnection { connected, disconnected };

// The asynchronous operations must each run on a strand (or a single-threaded
// context): their waits race time limits and cancellations internally.
class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // Opens the data folder under its exclusive lock, the store, the hub and the
  // process manager. Blocking file work: run it on the blocking pool.
  static types::Result<std::shared_ptr<Daemon>> open_inner(
      const std::filesystem::path& folder, std::vector<agent_adapters::AdapterSpec> specs,
      AgentSpecs agent_specs, DaemonRuntime runtime);

  // Releases the fields in this order: lock file (the folder lock first), store,
  // hub, process manager (which kills every group still alive), then the rest.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // --- state operations; none waits ---
  void set_network(std::string state, std::optional<std::string> endpoint_id,
                   std::optional<std::string> detail);
  types::Result<> set_device_connected(const std::string& device_id, DeviceConnection connection);
  void set_device_path(const std::string& device_id, const std::string& path_kind);
  std::vector<agent_adapters::AgentInfo> with_running(
      std::vector<agent_adapters::AgentInfo> agents) const;
  types::Result<types::ProcessInfo> owned_process(const std::string& device_id,
                                                  const std::string& process_id,
                                                  const std::string& generation) const;
  types::ProcessInfo current_or_lost(types::ProcessInfo record) const;
  static types::Result<types::ProcessInfo> check_process_owner(const std::string& device_id,
                                                               types::ProcessInfo record);
  types::Result<> update_settings(const types::AppSettings& settings);
  types::Result<types::AppSettings> settings() const;
  types::Result<> authorize(const std::string& device_id,
                            std::span<const std::string_view> permissions) const;
  types::Result<> authorize(const std::string& device_id,
                            std::initializer_list<std::string_view> permissions) const {
    return authorize(device_id,
                     std::span<const std::string_view>(permissions.begin(), permissions.size()));
  }
  EventReceiver subscribe();
  // Compares the store this open found with the host's identity (loaded after the open):
  // a lost store is logged as an error naming the data folder, and the host goes on with
  // the new, empty store, whose devices must pair again. Any thread.
  StoreContinuity check_store_continuity(identity::IdentityOrigin identity) const;

  // --- pairing ---
  quorvel::rt::Task<types::Result<types::PairSession>> start_pairing();
  quorvel::rt::Task<types::Result<types::PairRequest>> submit_pair(std::string token,
                                                                   std::string device_id,
                                                                   std::string name);
  quorvel::rt::Task<types::PairingState> pairing_state();
  quorvel::rt::Task<types::Result<types::PairedDevice>> approve_pairing(
      std::string request_id, std::vector<std::string> permissions);
  quorvel::rt::Task<types::Result<>> reject_pairing(std::string request_id);
  quorvel::rt::Task<types::Result<>> cancel_pairing(std::string session_id);

  // --- agent list, views, process operations, revocation ---
  quorvel::rt::Task<types::Result<std::vector<agent_adapters::AgentInfo>>> list_agents(
      AgentListing listing);
  quorvel::rt::Task<types::Result<types::Snapshot>> snapshot();
  // The views take no state lock themselves: their callers hold the hub's state lock.
  types::DaemonStatus status_unlocked() const;
  types::Result<std::vector<types::PairedDevice>> devices_unlocked() const;
  std::vector<types::ProcessInfo> processes_unlocked() const;
  quorvel::rt::Task<types::Result<types::ProcessInfo>> start_process(std::string device_id,
                                                                     std::string operation_id,
                                                                     std::string agent_id,
                                                                     std::string cwd);
  quorvel::rt::Task<types::Result<types::ProcessInfo>> stop_process(std::string device_id,
                                                                    std::string operation_id,
                                                                    std::string process_id,
                                                                    std::string generation);
  // Stops every live process in turn and marks the network "stopped". The stopping
  // mark stays set also when a process did not end (the first such error is returned).
  quorvel::rt::Task<types::Result<>> shutdown();
  quorvel::rt::Task<types::Result<>> revoke_device(std::string device_id);

  // --- accessors ---
  store::Store& store() const { return *store_; }
  const std::shared_ptr<store::Store>& store_handle() const { return store_; }
  EventHub& hub() const { return *hub_; }
  process::ProcessManager& processes() const { return *processes_; }
  bool is_stopping() const { return is_stopping_.load(std::memory_order_acquire); }
  quorvel::rt::Clock& clock() const { return *runtime_.clock; }
  quorvel::rt::RandomSource& random() const { return *runtime_.random; }
  const asio::any_io_executor& executor() const { return runtime_.executor; }
  // Where the work of `device_id` runs: its connections and its agents' tasks share one
  // reactor while any of them lives. Any thread.
  quorvel::rt::Placement place(const std::string& device_id) const;
  const quorvel::sys::Environment& environment() const { return runtime_.environment; }
  asio::thread_pool* blocking_pool() const { return runtime_.blocking_pool; }
  // The agent-history reads running for peers, bounded per device. Any thread.
  HistoryReads& history_reads() const { return history_reads_; }

 private:
  Daemon() = default;
  void spawn_pairing_watchdog(std::string session_id);

  // Resource-owning fields, in release order.
  std::optional<quorvel::sys::FolderLock> folder_lock_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<process::ProcessManager> processes_;
  mutable std::mutex network_mutex_;
  types::NetworkInfo network_;
  mutable std::mutex connected_mutex_;
  std::set<std::string> connected_;
  mutable std::mutex device_paths_mutex_;
  std::map<std::string, std::string> device_paths_;
  std::shared_ptr<PairingSlot> pairing_;
  // The latest window's watchdog; a newer window's replaces it, and the daemon's drop
  // ends it (a stale watchdog changes nothing in any case).
  std::mutex watchdog_mutex_;
  quorvel::rt::ScopedTask pairing_watchdog_;
  mutable std::mutex specs_mutex_;
  std::vector<agent_adapters::AdapterSpec> specs_;
  mutable std::mutex agents_cache_mutex_;
  std::vector<agent_adapters::AgentInfo> agents_cache_;

  // Plain fields.
  DaemonRuntime runtime_;
  quorvel::rt::Clock::time_point started_{};
  quorvel::rt::AsyncMutex refresh_lock_;
  quorvel::rt::AsyncMutex ops_lock_;
  AgentSpecs agent_specs_ = AgentSpecs::from_environment;
  std::atomic<bool> is_stopping_{false};
  std::filesystem::path folder_;
  mutable HistoryReads history_reads_;
};

}  // namespace agentd
