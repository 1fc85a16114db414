#pragma once
// The panel commands served by the shell state, registered with the page bridge's
// dispatcher: every task command, "request_exit" (the ordered shutdown) included.

#include <memory>

#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"
#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

namespace agent_tessel_desktop_lib::commands {

// Each handler keeps `state` alive while its task runs. False when a name was refused
// (registered before).
bool register_panel_commands(bridge::Dispatcher& dispatcher,
                             std::shared_ptr<runtime::AppState> state);

}  // namespace agent_tessel_desktop_lib::commands
