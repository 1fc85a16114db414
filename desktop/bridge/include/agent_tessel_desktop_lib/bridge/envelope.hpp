#pragma once
// The texts that cross the page bridge (see desktop/bridge/CONTRACT.md).
//
// Page -> shell: {"op":"invoke","cmd":NAME,"args":{...}} posted to the script message
// handler "quorvel"; the reply is one of
//   {"ok":true,"value":V}                                   the command's value
//   {"ok":false,"error":{"code":C,"message":M}}              the command's own failure
//   {"ok":false,"error":"text"}                              the framework's rejection
// Shell -> page: window.__quorvelEmit(name, payload) with real arguments.

#include <expected>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"
#include "quorvel/json/json.hpp"

namespace agent_tessel_desktop_lib::bridge {

using Json = quorvel::json::Json;

// A rejection by the bridge itself (unknown command, unreadable message or arguments):
// plain text the page can show.
struct FrameworkError {
  std::string text;
  bool operator==(const FrameworkError&) const = default;
};

// The framework's texts, one named constructor each.
FrameworkError unreadable_message();
FrameworkError unknown_command(std::string_view name);
FrameworkError invalid_arguments(std::string_view command, std::string_view detail);
FrameworkError foreign_origin();
FrameworkError command_abandoned(std::string_view command);

struct Invocation {
  std::string command;
  Json args;  // always an object ({} when the page sent none)
};

// Reads one posted text. Anything but the invoke shape above is unreadable.
std::expected<Invocation, FrameworkError> parse_invocation(std::string_view text);

std::string value_reply(const Json& value);
std::string error_reply(const agentd::types::TesselError& error);
std::string framework_reply(const FrameworkError& error);

}  // namespace agent_tessel_desktop_lib::bridge
