/*
 * Builds the shell's shared state and guards what its tasks and commands use together. Services
 * the caller left unset are filled in at creation; after that the daemon handle and the start-up
 * error each sit behind their own reader-writer lock and are handed out as copies, while one plain
 * mutex covers both the owned tasks and the pairing listeners. The free functions at the end load
 * the relay settings on the blocking pool and decide whether a request can be given the daemon.
 */
#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

#include <algorithm>

#include "agent_adapters/production_specs.hpp"
#include "agent_tessel_desktop_lib/runtime/blocking_job.hpp"
#include "agent_tessel_desktop_lib/runtime/errors.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

constexpr const char* kApplicationId = "dev.agent-tessel.desktop";

// $<variable>, or $HOME/<fallback> when the variable is unset or not absolute.
std::optional<std::filesystem::path> xdg_folder(const quorvel::sys::Environment& environment,
                                                const char* variable, const char* fallback) {
  // An empty or relative value counts as unset: with XDG_DATA_HOME=data and HOME=/home/u the data
  // base is /home/u/.local/share.
  if (auto value = environment.get(variable); value && value->starts_with('/')) {
    return std::filesystem::path(*value);
  }
  auto home = environment.get("HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  return std::filesystem::path(*home) / fallback;
}

}  // namespace

std::optional<std::filesystem::path> default_data_folder(
    const quorvel::sys::Environment& environment) {
  auto base = xdg_folder(environment, "XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / kApplicationId;
}

std::optional<std::filesystem::path> default_log_folder(
    const quorvel::sys::Environment& environment) {
  auto base = xdg_folder(environment, "XDG_STATE_HOME", ".local/state");
  if (!base) return std::nullopt;
  return *base / kApplicationId / "logs";
}

std::shared_ptr<AppState> AppState::create(ShellServices services) {
  if (!services.agent_specs) {
    services.agent_specs = [](const quorvel::sys::Environment& environment) {
      return agentd::production_specs(environment);
    };
  }
  if (!services.start_network) {
    services.start_network = [](std::shared_ptr<agentd::Daemon> daemon,
                                quorvel::peer::SecretKey key, tessel_network::PeerNetwork network) {
      return agentd::network::NetworkServer::start_with_network(std::move(daemon), key,
                                                                std::move(network));
    };
  }
  if (!services.keychain) services.keychain = quorvel::keychain::make_system_keychain();
  if (!services.data_folder) {
    // The closure keeps its own copy of the environment value, because services is moved from
    // below.
    services.data_folder = [environment = services.environment] {
      return default_data_folder(environment);
    };
  }
  if (!services.log_folder) {
    services.log_folder = [environment = services.environment] {
      return default_log_folder(environment);
    };
  }
  // The state must be held by a shared_ptr: spawn_initialize calls shared_from_this, which throws
  // otherwise, and the tasks' weak pointers would be empty.
  return std::shared_ptr<AppState>(new AppState(std::move(services)));
}

AppState::~AppState() {
  cancel_tasks();
}

void AppState::cancel_tasks() {
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) task.cancel();
}

std::expected<void, std::string> AppState::emit(std::string_view name,
                                                const quorvel::json::Json& payload) const {
  // An unset sink gives an error instead of a call on an empty function; when the exit question
  // goes through here, request_shutdown takes that error as leave to go on unconfirmed.
  if (!services_.emit) return std::unexpected(std::string("no page to receive events"));
  return services_.emit(name, payload);
}

std::shared_ptr<agentd::Daemon> AppState::daemon() const {
  std::shared_lock lock(daemon_mutex_);
  return daemon_;
}

void AppState::store_daemon(std::shared_ptr<agentd::Daemon> daemon) {
  std::unique_lock lock(daemon_mutex_);
  daemon_ = std::move(daemon);
}

std::optional<agentd::types::TesselError> AppState::startup_error() const {
  std::shared_lock lock(startup_error_mutex_);
  return startup_error_;
}

void AppState::set_startup_error(std::optional<agentd::types::TesselError> error) {
  std::unique_lock lock(startup_error_mutex_);
  startup_error_ = std::move(error);
}

void AppState::own_task(quorvel::rt::Task<> task, std::string name) {
  std::lock_guard lock(tasks_mutex_);
  // Finished tasks are swept out first, so repeated initializations and relay watches do not pile
  // up in the list.
  std::erase_if(tasks_, [](const quorvel::rt::ScopedTask& owned) { return owned.finished(); });
  tasks_.emplace_back(services_.executor, std::move(task), std::move(name));
}

void AppState::keep_pair_listener(std::shared_ptr<agentd::pair_http::ListenerStop> stop) {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(pair_listeners_, [](const auto& kept) { return kept->running() == 0; });
  pair_listeners_.push_back(std::move(stop));
}

quorvel::rt::Task<> AppState::stop_pair_listeners() {
  std::vector<std::shared_ptr<agentd::pair_http::ListenerStop>> stops;
  {
    std::lock_guard lock(tasks_mutex_);
    // The list is taken under the mutex but awaited without it: a mutex held across co_await would
    // block the other users and might be released on another thread. A listener kept after the
    // swap waits for the next call.
    stops.swap(pair_listeners_);
  }
  for (auto& stop : stops) {
    auto stopping = stop->stop();
    co_await std::move(stopping);
  }
}

quorvel::rt::Task<agentd::types::Result<network_settings::StoredNetwork>> load_relay_settings(
    const ShellServices& services) {
  auto loading = run_blocking_job(*services.blocking_pool,
                                  [keychain = services.keychain, item = services.relay_item()] {
                                    return network_settings::load(*keychain, item);
                                  });
  auto loaded = co_await std::move(loading);
  // The optional is empty only when the job threw; what load itself returned is passed on.
  if (!loaded) co_return std::unexpected(errors::relay_settings_unreadable());
  co_return std::move(*loaded);
}

quorvel::rt::Task<agentd::types::Result<network_settings::UsableNetwork>>
load_usable_relay_settings(const ShellServices& services) {
  // A bad record comes back here in the invalid field, which lets start_network warn and go on
  // with the default relays.
  auto loading = run_blocking_job(*services.blocking_pool,
                                  [keychain = services.keychain, item = services.relay_item()] {
                                    return network_settings::load_usable(*keychain, item);
                                  });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(errors::relay_settings_unreadable());
  co_return std::move(*loaded);
}

// The order decides the answer. After an abandoned shutdown the daemon is still stored, yet
// callers get "unavailable". When the daemon is open but the network start failed, the daemon is
// returned and the recorded error passed over; that error is the answer only while no daemon is
// stored.
agentd::types::Result<std::shared_ptr<agentd::Daemon>> service(const AppState& state) {
  if (state.shutting_down.load()) return std::unexpected(errors::shutting_down());
  if (auto daemon = state.daemon()) return daemon;
  if (auto recorded = state.startup_error()) return std::unexpected(*recorded);
  return std::unexpected(errors::starting());
}

}  // namespace agent_tessel_desktop_lib::runtime
