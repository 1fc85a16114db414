/*
 * Small state changes and lookups of the daemon: network status, connected devices and their
 * paths, settings, and process records as one device may see them. A change that is announced
 * takes the hub's state lock first, then the mutex of the field it touches, and emits with the
 * state lock still held, so events leave in the order of the changes. Process lookups ask the
 * process manager first and fall back to the store.
 */
#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/process/errors.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/store/store.hpp"
#include "agentd/types/validate.hpp"
#include "agentd/types/words.hpp"

#include <span>

namespace agentd {
namespace {

quorvel::json::Json device_payload(const std::string& device_id) {
  quorvel::json::Json payload = quorvel::json::Json::object();
  payload["device_id"] = device_id;
  return payload;
}

}  // namespace

void Daemon::set_network(std::string state, std::optional<std::string> endpoint_id,
                         std::optional<std::string> detail) {
  std::lock_guard state_lock(hub_->state_lock());
  types::NetworkInfo info{std::move(state), std::move(endpoint_id), std::move(detail)};
  {
    std::lock_guard lock(network_mutex_);
    // Copied, not moved: the event below is built from `info` after network_mutex_ is released.
    network_ = info;
  }
  hub_->emit("network-changed", types::to_json_value(info));
}

quorvel::rt::Placement Daemon::place(const std::string& device_id) const {
  if (!runtime_.reactors) return quorvel::rt::Placement(runtime_.executor);
  return runtime_.reactors->place(device_id);
}

types::Result<> Daemon::set_device_connected(const std::string& device_id,
                                             DeviceConnection connection) {
  std::lock_guard state_lock(hub_->state_lock());
  if (connection == DeviceConnection::connected) {
    // No particular permission is asked for here. If either store call fails, the device is not
    // added and no event goes out.
    if (auto authorized = store_->authorize(device_id, {}); !authorized) return authorized;
    if (auto seen = store_->seen(device_id); !seen) return seen;
    std::lock_guard lock(connected_mutex_);
    connected_.insert(device_id);
  } else {
    {
      std::lock_guard lock(connected_mutex_);
      connected_.erase(device_id);
    }
    // The path belongs to the connection. With the entry gone, the first path reported after a
    // reconnect counts as new and is announced again.
    std::lock_guard lock(device_paths_mutex_);
    device_paths_.erase(device_id);
  }
  hub_->emit("device-changed", device_payload(device_id));
  return {};
}

// Emits only on a real change: with "a" stored, a second "a" returns silently, while "b" replaces
// it and is announced.
void Daemon::set_device_path(const std::string& device_id, const std::string& path_kind) {
  std::lock_guard state_lock(hub_->state_lock());
  std::lock_guard lock(device_paths_mutex_);
  auto [it, inserted] = device_paths_.try_emplace(device_id, path_kind);
  if (!inserted) {
    if (it->second == path_kind) return;
    it->second = path_kind;
  }
  hub_->emit("device-changed", device_payload(device_id));
}

// Changes the caller's copy only. An agent with no running process keeps the status it came with.
std::vector<agent_adapters::AgentInfo> Daemon::with_running(
    std::vector<agent_adapters::AgentInfo> agents) const {
  const auto records = processes_->list();
  for (auto& agent : agents) {
    for (const auto& record : records) {
      if (record.agent_id == agent.id && record.state == types::process_state::running) {
        agent.status = "running";
        break;
      }
    }
  }
  return agents;
}

types::Result<types::ProcessInfo> Daemon::owned_process(const std::string& device_id,
                                                        const std::string& process_id,
                                                        const std::string& generation) const {
  types::ProcessInfo record;
  if (auto live = processes_->get(process_id, generation)) {
    record = std::move(*live);
  } else {
    auto stored = store_->process(process_id);
    if (!stored) return std::unexpected(stored.error());
    // A stored row for the same process id but another generation is a different run, so it counts
    // as unknown.
    if (!*stored || (*stored)->generation != generation) {
      return std::unexpected(errors::generation_unknown());
    }
    record = std::move(**stored);
  }
  return check_process_owner(device_id, std::move(record));
}

// Gives the newest view of a recorded process: the manager's, then the store's row of the same
// generation, then the record itself. A failed store read also falls through to the last case,
// where a state that claims to be live becomes lost and the pid is dropped, since the system may
// have given that number to another process.
types::ProcessInfo Daemon::current_or_lost(types::ProcessInfo record) const {
  if (auto live = processes_->get(record.process_id, record.generation)) return std::move(*live);
  if (auto stored = store_->process(record.process_id);
      stored && *stored && (*stored)->generation == record.generation) {
    return std::move(**stored);
  }
  if (types::is_live_state(record.state)) {
    record.state = types::process_state::lost;
    record.pid.reset();
  }
  return record;
}

types::Result<types::ProcessInfo> Daemon::check_process_owner(const std::string& device_id,
                                                              types::ProcessInfo record) {
  if (record.owner_device_id != device_id) {
    return std::unexpected(process::errors::belongs_to_another_device());
  }
  return record;
}

types::Result<> Daemon::update_settings(const types::AppSettings& settings) {
  if (auto valid = types::validate_name(settings.device_name); !valid) return valid;
  std::lock_guard state_lock(hub_->state_lock());
  if (auto saved = store_->save_settings(settings); !saved) return saved;
  // The payload is empty, so a listener has to read the settings again to see what changed.
  hub_->emit("settings-changed", quorvel::json::Json::object());
  return {};
}

types::Result<types::AppSettings> Daemon::settings() const {
  return store_->settings();
}

types::Result<> Daemon::authorize(const std::string& device_id,
                                  std::span<const std::string_view> permissions) const {
  return store_->authorize(device_id, permissions);
}

EventReceiver Daemon::subscribe() {
  return hub_->subscribe();
}

}  // namespace agentd
