/*
 * Reads one posted page message into an Invocation and builds the compact JSON text that answers
 * it. The FrameworkError makers supply the wording, and parse_invocation returns two of them
 * itself. A reply carries "ok" plus either "value" or "error"; "error" is an object for a
 * TesselError and a plain string for a FrameworkError, so the page can tell the two kinds of
 * failure apart. Nothing here keeps state between calls.
 */
#include "agent_tessel_desktop_lib/bridge/envelope.hpp"

#include <fmt/format.h>

#include "agentd/types/error_json.hpp"

namespace agent_tessel_desktop_lib::bridge {

FrameworkError unreadable_message() {
  return {"unreadable bridge message"};
}

FrameworkError unknown_command(std::string_view name) {
  return {fmt::format("command {} not found", name)};
}

FrameworkError invalid_arguments(std::string_view command, std::string_view detail) {
  return {fmt::format("invalid args for command {}: {}", command, detail)};
}

FrameworkError foreign_origin() {
  return {"messages are accepted only from the panel page"};
}

FrameworkError command_abandoned(std::string_view command) {
  return {fmt::format("command {} ended without an answer", command)};
}

std::expected<Invocation, FrameworkError> parse_invocation(std::string_view text) {
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(unreadable_message());
  auto& message = *parsed;
  const auto op = message.find("op");
  const auto cmd = message.find("cmd");
  // Each iterator is compared with end() before it is dereferenced, so the order of these
  // conditions matters.
  if (op == message.end() || !op->is_string() || op->get<std::string>() != "invoke" ||
      cmd == message.end() || !cmd->is_string()) {
    return std::unexpected(unreadable_message());
  }
  Invocation invocation{cmd->get<std::string>(), Json::object()};
  // Left-out and null args both keep the empty object set above, so a returned Invocation has an
  // object in args.
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) {
      return std::unexpected(invalid_arguments(invocation.command, "args must be an object"));
    }
    // Moves the member out of the local parsed message, which is not read again.
    invocation.args = std::move(*args);
  }
  return invocation;
}

std::string value_reply(const Json& value) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["value"] = value;
  return quorvel::json::dump_compact(reply);
}

std::string error_reply(const agentd::types::TesselError& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = agentd::types::to_json_value(error);
  return quorvel::json::dump_compact(reply);
}

std::string framework_reply(const FrameworkError& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = error.text;
  return quorvel::json::dump_compact(reply);
}

}  // namespace agent_tessel_desktop_lib::bridge
