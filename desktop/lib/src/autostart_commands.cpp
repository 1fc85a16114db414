/*
 * Registers the commands that read and change the login item. Both answer through read_state() on
 * success, so a change reports what is_enabled() then finds, not what the page asked for.
 */
#include "agent_tessel_desktop_lib/autostart_commands.hpp"

#include <unistd.h>

#include "agent_tessel_desktop_lib/autostart.hpp"

namespace agent_tessel_desktop_lib {

namespace {

using bridge::CommandResult;

// Follows the kernel's link to this process's binary, the path enable() is given; an empty path
// stands for a failed read.
std::filesystem::path running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

CommandResult status(bool enabled) {
  quorvel::json::Json answer = quorvel::json::Json::object();
  answer["enabled"] = enabled;
  return answer;
}

CommandResult read_state() {
  const auto entry = autostart::entry_path();
  if (!entry) return std::unexpected(bridge::CommandError(autostart::read_failed()));
  auto enabled = autostart::is_enabled(*entry);
  if (!enabled) return std::unexpected(bridge::CommandError(enabled.error()));
  return status(*enabled);
}

}  // namespace

void register_autostart_commands(bridge::Dispatcher& dispatcher) {
  dispatcher.add_sync<bridge::NoArgs>(
      "get_autostart", bridge::no_args,
      [](const bridge::Caller&, bridge::NoArgs) { return read_state(); });
  dispatcher.add_sync<bool>(
      "set_autostart", [](const bridge::Args& args) { return args.boolean("enabled"); },
      [](const bridge::Caller&, bool enabled) -> CommandResult {
        const auto entry = autostart::entry_path();
        const auto executable = running_executable();
        // A missing entry path or an unreadable executable link ends the command before anything
        // is changed.
        if (!entry || executable.empty()) {
          return std::unexpected(bridge::CommandError(autostart::change_failed()));
        }
        auto done = enabled ? autostart::enable(*entry, executable) : autostart::disable(*entry);
        if (!done) {
          return std::unexpected(bridge::CommandError(done.error()));
        }
        // The change is already made here, yet the command still answers an error if this read
        // fails.
        return read_state();
      });
}

}  // namespace agent_tessel_desktop_lib
