#pragma once
// The sixteen panel commands registered with the page bridge's dispatcher from one table:
// the task commands over the shell state ("request_exit", the ordered shutdown, included)
// and the three that the application runs on the user-interface thread.

#include <functional>
#include <memory>

#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"
#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

namespace agent_tessel_desktop_lib::commands {

// The commands that reach the panel window and the login item, given by the application;
// each runs inside the dispatch on the user-interface thread.
struct UiCommands {
  std::function<bridge::CommandResult()> hide_panel;
  std::function<bridge::CommandResult()> get_autostart;
  std::function<bridge::CommandResult(bool enabled)> set_autostart;
};

// Each task handler keeps `state` alive while its task runs. False when a name was refused
// (registered before) or the table misses a panel command.
bool register_panel_commands(bridge::Dispatcher& dispatcher,
                             std::shared_ptr<runtime::AppState> state, UiCommands ui);

}  // namespace agent_tessel_desktop_lib::commands
