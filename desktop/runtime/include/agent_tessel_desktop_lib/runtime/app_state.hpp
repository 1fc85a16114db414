#pragma once
// The shell's one state object for the whole process: the shared daemon handle, the
// running peer service, the pairing session opened from the panel, the error of the last
// failed initialization, the lock that orders the shell's long operations, and four flags.
//
// Lock order: lifecycle, then the pairing-session slot, then the network slot; the daemon
// and start-up error slots are each held for one read or store only (never across a
// wait, so they are plain reader-writer locks). lifecycle is held across blocking-pool
// jobs and the peer service's start of up to 15 seconds: it and the two slots are
// asynchronous locks, whose waiters yield their thread.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_adapters/adapter_spec.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "agentd/daemon/daemon.hpp"
#include "agentd/network/network_server.hpp"
#include "agentd/pair_http/listener_stop.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/keychain/keychain.hpp"
#include "quorvel/rt/async_mutex.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/environment.hpp"

namespace agent_tessel_desktop_lib::runtime {

// The page's side of events: delivers `name` with `payload` to the panel, or says why it
// could not (the page has not loaded). Called from any runtime thread.
using EventSink = std::function<std::expected<void, std::string>(
    std::string_view name, const quorvel::json::Json& payload)>;

// The page's answer to one event: taken, or why not.
using EventAnswered = std::move_only_function<void(std::expected<void, std::string>)>;
// Delivers an event and reports the page's answer to `answered` (any thread, at most once).
using AnsweredEventSink = std::function<void(
    std::string_view name, const quorvel::json::Json& payload, EventAnswered answered)>;

// Starts the peer service; the default is NetworkServer::start_with_network.
using NetworkStarter =
    std::function<quorvel::rt::Task<agentd::types::Result<agentd::network::NetworkServer>>(
        std::shared_ptr<agentd::Daemon>, quorvel::peer::SecretKey, tessel_network::PeerNetwork)>;

// What the shell runs on and reaches. The application fills it with the real facilities;
// tests point every path into a folder of their own.
struct ShellServices {
  asio::any_io_executor executor;
  asio::thread_pool* blocking_pool = nullptr;  // not owned; outlives the state
  // Where each device's connections and agents run (not owned; outlives the daemon); none:
  // they run on `executor`.
  quorvel::rt::Reactors* reactors = nullptr;
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();
  std::shared_ptr<quorvel::keychain::Keychain> keychain;
  // The application data and log folders; nullopt when the platform cannot say.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  std::function<std::optional<std::filesystem::path>()> log_folder;
  // The program that opens a folder in the file manager, given the folder as its one
  // argument; a path, no search is made.
  std::string folder_opener = "/usr/bin/xdg-open";
  EventSink emit;
  // The exit's confirmation waits for the page to take it; none: emit's own answer counts.
  AnsweredEventSink emit_answered;
  // How long an unconfirmed exit waits for the page to take its "confirm-exit" before it goes
  // on as an exit that found no page to ask.
  std::chrono::milliseconds confirmation_answer_limit{7000};
  // Brings the panel up where it opens when not opened from a click; any thread.
  std::function<void()> show_panel;
  // Asks the application to exit with the code (the exit gate lets it through once
  // exit_allowed is set); any thread.
  std::function<void(int code)> exit_application;
  // How long the confirmed shutdown gives the peer service to stop.
  std::chrono::milliseconds network_stop_limit{3000};
  // PATH and HOME for agent discovery, launches and history reads.
  quorvel::sys::Environment environment = quorvel::sys::Environment::current();
  // The agent tool table, built on the blocking pool; default: the production table.
  std::function<std::vector<agent_adapters::AdapterSpec>(const quorvel::sys::Environment&)>
      agent_specs;
  std::string identity_service = "dev.agent-tessel.desktop.identity";
  std::string identity_account = "v1-ed25519-seed";
  std::string relay_service = "dev.agent-tessel.desktop.relay";
  std::string relay_account = "private-relay-v1";
  NetworkStarter start_network;
  std::chrono::milliseconds network_start_limit{15000};
  // Where the pairing listener learns the outward address (tests give an unroutable one).
  std::optional<asio::ip::address_v4> pair_route_probe;

  network_settings::SettingsItem relay_item() const { return {relay_service, relay_account}; }
};

// $XDG_DATA_HOME/dev.agent-tessel.desktop (default ~/.local/share/...), and the log folder
// $XDG_STATE_HOME/dev.agent-tessel.desktop/logs (default ~/.local/state/...), as `environment`
// names them; nullopt without HOME and without the XDG variable.
std::optional<std::filesystem::path> default_data_folder(
    const quorvel::sys::Environment& environment);
std::optional<std::filesystem::path> default_log_folder(
    const quorvel::sys::Environment& environment);

// A value touched only while its asynchronous lock is held.
template <class T>
struct AsyncSlot {
  quorvel::rt::AsyncMutex lock;
  std::optional<T> value;
};

class AppState : public std::enable_shared_from_this<AppState> {
 public:
  static std::shared_ptr<AppState> create(ShellServices services);
  // Cancels the tasks it owns (the snapshot forwarder, agent discovery); they hold only
  // weak references to the state.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const ShellServices& services() const { return services_; }

  // Sends an event to the page; a failure is returned for the callers that care.
  std::expected<void, std::string> emit(std::string_view name,
                                        const quorvel::json::Json& payload) const;

  // --- the open daemon: filled once, never emptied ---
  std::shared_ptr<agentd::Daemon> daemon() const;
  void store_daemon(std::shared_ptr<agentd::Daemon> daemon);

  // --- the error of the last attempt that ran to its end ---
  std::optional<agentd::types::TesselError> startup_error() const;
  void set_startup_error(std::optional<agentd::types::TesselError> error);

  AsyncSlot<agentd::types::PairSession> pair_session;
  AsyncSlot<agentd::network::NetworkServer> network;
  // The private relay the running peer service was given (URL canonical, with its key);
  // nullopt while it runs on the default relays. Touched only while network.lock is held.
  std::optional<tessel_network::PeerNetwork> relay_in_use;
  // Which look at the relay link is the current one; under network.lock as well.
  std::uint64_t relay_watch_generation = 0;
  // Orders the storing of a new daemon, the peer service's start, a relay change, a
  // pairing start and the confirmed shutdown. Holds nothing.
  quorvel::rt::AsyncMutex lifecycle;

  std::atomic<bool> initializing{false};
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> shutdown_started{false};
  std::atomic<bool> exit_allowed{false};

  // Keeps a task of the shell's own until it ends or the state goes.
  void own_task(quorvel::rt::Task<> task, std::string name);
  // Cancels every task the state owns, as its destruction does; for an owner that ends
  // the run while a task (an initialization waiting on the blocking pool) still holds
  // the state.
  void cancel_tasks();

  // Each pairing listener's stop, so a failed start can close its own listener and the
  // owner can close all of them before the runtime goes.
  void keep_pair_listener(std::shared_ptr<agentd::pair_http::ListenerStop> stop);
  // Ends every pairing listener still open and waits for them.
  quorvel::rt::Task<> stop_pair_listeners();

 private:
  explicit AppState(ShellServices services) : services_(std::move(services)) {}

  ShellServices services_;
  mutable std::shared_mutex daemon_mutex_;
  std::shared_ptr<agentd::Daemon> daemon_;
  mutable std::shared_mutex startup_error_mutex_;
  std::optional<agentd::types::TesselError> startup_error_;
  std::mutex tasks_mutex_;
  std::vector<quorvel::rt::ScopedTask> tasks_;
  std::vector<std::shared_ptr<agentd::pair_http::ListenerStop>> pair_listeners_;
};

// The stored relay settings, read on the blocking pool; the load's own error, or
// ("native_error", "无法读取中继配置。") when the job itself failed.
quorvel::rt::Task<agentd::types::Result<network_settings::StoredNetwork>> load_relay_settings(
    const ShellServices& services);
// The same read, with an unusable item read as the defaults and the reason (load_usable).
quorvel::rt::Task<agentd::types::Result<network_settings::UsableNetwork>>
load_usable_relay_settings(const ShellServices& services);

// The check every daemon-backed command runs first: ("unavailable", ...) while shutting
// down, else the open daemon, else the recorded start-up error, else ("starting", ...).
agentd::types::Result<std::shared_ptr<agentd::Daemon>> service(const AppState& state);

}  // namespace agent_tessel_desktop_lib::runtime
