/*
 * Supplies the commands that hide the panel and that read or change the autostart entry. set_state
 * finishes with read_state, so its answer gives the state found after the change and not the one
 * asked for.
 */
#include "agent_tessel_desktop_lib/ui_commands.hpp"

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/autostart.hpp"
#include "agent_tessel_desktop_lib/config.hpp"

namespace agent_tessel_desktop_lib {

namespace {

using bridge::CommandResult;

// An empty path stands for a link that could not be read, which set_state reports as a failed
// change.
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

CommandResult set_state(bool enabled) {
  const auto entry = autostart::entry_path();
  const auto executable = running_executable();
  // Checked before anything is changed, so this failure leaves the entry as it was.
  if (!entry || executable.empty()) {
    return std::unexpected(bridge::CommandError(autostart::change_failed()));
  }
  auto done = enabled ? autostart::enable(*entry, executable) : autostart::disable(*entry);
  if (!done) return std::unexpected(bridge::CommandError(done.error()));
  return read_state();
}

}  // namespace

commands::UiCommands ui_commands(App& app) {
  // The initializers are matched by position, so their order must follow UiCommands. The first one
  // keeps a reference to app, which must outlive the commands.
  return {
      // GTK's hide cannot fail; a missing window answers null as a hidden one does.
      [&app]() -> CommandResult {
        if (auto* panel = app.window(config::main_window)) panel->hide();
        return quorvel::json::Json(nullptr);
      },
      read_state,
      set_state,
  };
}

}  // namespace agent_tessel_desktop_lib
