#pragma once
// The sixteen panel commands and where each runs. The dispatcher refuses to register a
// listed name in the other mode, so a synchronous command can never become a task (or
// the reverse) by accident.

#include <array>
#include <optional>
#include <string_view>

namespace agent_tessel_desktop_lib::bridge {

enum class RunsOn { ui_thread, runtime_task };

struct PanelCommand {
  std::string_view name;
  RunsOn runs_on;
};

inline constexpr std::array<PanelCommand, 16> panel_commands{{
    {"get_snapshot", RunsOn::runtime_task},
    {"refresh_agents", RunsOn::runtime_task},
    {"update_settings", RunsOn::runtime_task},
    {"get_network_settings", RunsOn::runtime_task},
    {"update_network_settings", RunsOn::runtime_task},
    {"start_pairing", RunsOn::runtime_task},
    {"approve_pairing", RunsOn::runtime_task},
    {"reject_pairing", RunsOn::runtime_task},
    {"cancel_pairing", RunsOn::runtime_task},
    {"revoke_device", RunsOn::runtime_task},
    {"open_logs", RunsOn::runtime_task},
    {"request_exit", RunsOn::runtime_task},
    {"retry_daemon", RunsOn::runtime_task},
    {"hide_panel", RunsOn::ui_thread},
    {"get_autostart", RunsOn::ui_thread},
    {"set_autostart", RunsOn::ui_thread},
}};

constexpr std::optional<RunsOn> panel_command_mode(std::string_view name) {
  for (const auto& command : panel_commands) {
    if (command.name == name) return command.runs_on;
  }
  return std::nullopt;
}

}  // namespace agent_tessel_desktop_lib::bridge
