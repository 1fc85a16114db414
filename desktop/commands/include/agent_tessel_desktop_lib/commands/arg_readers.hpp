#pragma once
// The readers of the panel commands' arguments, one per command that takes any. Each
// reads only what its command uses and answers the detail of the framework's
// argument-error text when the page sent something else; nothing of the command has run
// by then. Pure: no shell state, so the readers can be driven with any message.

#include <optional>
#include <string>
#include <vector>

#include "agent_tessel_desktop_lib/bridge/args.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "agentd/types/records.hpp"

namespace agent_tessel_desktop_lib::commands {

struct Decision {
  std::string request_id;
  std::vector<std::string> permissions;
  bool operator==(const Decision&) const = default;
};

// "update_settings": "settings": {"device_name": string}; other members ignored.
bridge::ArgResult<agentd::types::AppSettings> read_app_settings(const bridge::Args& args);
// "update_network_settings": "settings", the object or the three-value array of a change.
bridge::ArgResult<network_settings::NetworkUpdate> read_network_update(const bridge::Args& args);
// "approve_pairing": "requestId" (string) and "permissions" (array of strings).
bridge::ArgResult<Decision> read_decision(const bridge::Args& args);
// "revoke_device": "deviceId" (string).
bridge::ArgResult<std::string> read_device_id(const bridge::Args& args);
// "reject_pairing": "requestId" (string).
bridge::ArgResult<std::string> read_request_id(const bridge::Args& args);
// "cancel_pairing": "sessionId" (string, null or left out).
bridge::ArgResult<std::optional<std::string>> read_session_id(const bridge::Args& args);
// "request_exit": "confirmed" (boolean).
bridge::ArgResult<bool> read_confirmed(const bridge::Args& args);
// "set_autostart": "enabled" (boolean).
bridge::ArgResult<bool> read_enabled(const bridge::Args& args);

}  // namespace agent_tessel_desktop_lib::commands
