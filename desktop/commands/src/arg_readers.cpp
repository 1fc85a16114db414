/*
 * Turns the JSON arguments of a panel call into the typed values that the commands take. A reader
 * gives back either the value or the bridge's argument error, and the command table pairs it with
 * the operation that consumes its result. The readers share no state and check shape only; rules
 * about content are left to the code behind the commands.
 */
#include "agent_tessel_desktop_lib/commands/arg_readers.hpp"

namespace agent_tessel_desktop_lib::commands {

using bridge::ArgResult;
using bridge::Args;

ArgResult<agentd::types::AppSettings> read_app_settings(const Args& args) {
  auto settings = args.object("settings");
  if (!settings) return std::unexpected(settings.error());
  // The detail names the member by its path, so it reads as any other argument's.
  const auto* name = Args(**settings).find("device_name");
  // An absent member and an explicit null get the same "missing" answer; a value of another type,
  // such as 5, gets the type error below.
  if (!name || name->is_null()) {
    return std::unexpected(bridge::missing_argument("settings.device_name"));
  }
  if (!name->is_string()) {
    return std::unexpected(bridge::wrong_argument_type("settings.device_name", "a string"));
  }
  // No length or character check here: {"device_name": ""} reads as an empty name, which the
  // daemon then refuses.
  return agentd::types::AppSettings{name->get<std::string>()};
}

ArgResult<network_settings::NetworkUpdate> read_network_update(const Args& args) {
  const auto& raw = args.raw();
  auto member = raw.find("settings");
  if (member == raw.end() || member->is_null())
    return std::unexpected(bridge::missing_argument("settings"));
  auto update = network_settings::read_update(*member);
  if (!update) {
    // A member of the wrong shape is answered with the whole expected object, not with the inner
    // member at fault.
    return std::unexpected(bridge::wrong_argument_type(
        "settings",
        "{\"enabled\": boolean, \"relay_url\": string, \"access_key\"?: string or null}"));
  }
  return std::move(*update);
}

ArgResult<Decision> read_decision(const Args& args) {
  auto request_id = args.string("requestId");
  // The id is read first, so when both arguments are bad the caller sees the id's error.
  if (!request_id) return std::unexpected(request_id.error());
  auto permissions = args.string_list("permissions");
  if (!permissions) return std::unexpected(permissions.error());
  return Decision{std::move(*request_id), std::move(*permissions)};
}

ArgResult<std::string> read_device_id(const Args& args) {
  return args.string("deviceId");
}

ArgResult<std::string> read_request_id(const Args& args) {
  return args.string("requestId");
}

// A null session id is a valid reading, not an error: cancel_pairing then falls back to the
// session the shell holds.
ArgResult<std::optional<std::string>> read_session_id(const Args& args) {
  return args.nullable_string("sessionId");
}

ArgResult<bool> read_confirmed(const Args& args) {
  return args.boolean("confirmed");
}

ArgResult<bool> read_enabled(const Args& args) {
  return args.boolean("enabled");
}

}  // namespace agent_tessel_desktop_lib::commands
