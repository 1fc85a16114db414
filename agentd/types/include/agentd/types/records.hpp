#pragma once
// The plain records that describe the daemon's state, in their declared field
// order, which is also the key order of their JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_adapters/agent_info.hpp"
#include "quorvel/json/json.hpp"

namespace agentd::types {

using quorvel::json::dump_compact;
using quorvel::json::Json;

struct NetworkInfo {
  std::string state = "starting";  // "starting", "ready", "error", "stopped"
  std::optional<std::string> endpoint_id;
  std::optional<std::string> detail;
  bool operator==(const NetworkInfo&) const = default;
};

struct AppSettings {
  std::string device_name = "Quorvel";
  bool operator==(const AppSettings&) const = default;
};

struct DaemonStatus {
  bool running = true;
  std::uint32_t uptime_secs = 0;
  NetworkInfo network;
  std::uint32_t active_processes = 0;
  std::uint32_t connected_devices = 0;
};

struct PairedDevice {
  std::string device_id;
  std::string name;
  std::string paired_at;
  std::optional<std::string> last_seen;
  std::string connection = "offline";    // "online" or "offline"
  std::optional<std::string> path_kind;  // left out of the JSON when absent
  std::vector<std::string> permissions;
  bool operator==(const PairedDevice&) const = default;
};

struct PairRequest {
  std::string request_id;
  std::string session_id;
  std::string device_id;
  std::string name;
  std::vector<std::string> permissions;
  std::string expires_at;
  std::string state;  // "pending", "approved", "rejected", "cancelled", "expired"
  bool operator==(const PairRequest&) const = default;
};

struct PairingState {
  std::optional<std::string> session_id;
  std::optional<std::string> expires_at;
  std::optional<PairRequest> request;
  std::string state = "idle";
  bool operator==(const PairingState&) const = default;
};

struct PairSession {
  std::string session_id;
  std::string endpoint_id;
  std::string token;
  std::string expires_at;
  std::string qr_payload;
  bool operator==(const PairSession&) const = default;
};

struct ProcessInfo {
  std::string process_id;
  std::string generation;
  std::string agent_id;
  std::string owner_device_id;
  std::optional<std::uint32_t> pid;
  std::string state;  // "starting", "running", "stopping", "exited", "failed", "lost"
  std::string started_at;
  std::optional<std::int32_t> exit_code;
  bool operator==(const ProcessInfo&) const = default;
};

// "starting", "running" and "stopping" count as live wherever live processes are counted.
bool is_live_state(std::string_view state);

struct Snapshot {
  std::string service_instance;
  std::string revision;  // decimal text of the hub's counter
  DaemonStatus status;
  std::vector<agent_adapters::AgentInfo> agents;
  std::vector<PairedDevice> devices;
  std::vector<ProcessInfo> processes;
  PairingState pairing;
  AppSettings settings;
};

// JSON values, keys in declared order.
Json to_json_value(const NetworkInfo& value);
Json to_json_value(const AppSettings& value);
Json to_json_value(const DaemonStatus& value);
Json to_json_value(const PairedDevice& value);
Json to_json_value(const PairRequest& value);
Json to_json_value(const PairingState& value);
Json to_json_value(const PairSession& value);
Json to_json_value(const ProcessInfo& value);
Json to_json_value(const Snapshot& value);
Json to_json_value(const std::vector<ProcessInfo>& values);

// Compact JSON text of any record above.
template <class Record>
std::string to_json_text(const Record& value) {
  return dump_compact(to_json_value(value));
}

// Strict readers (duplicate keys, types and ranges checked; unknown keys skipped).
std::optional<AppSettings> app_settings_from_json(std::string_view text);
std::optional<ProcessInfo> process_info_from_json(std::string_view text);

}  // namespace agentd::types
