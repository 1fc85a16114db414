#pragma once
// The panel commands that run on the user-interface thread: "hide_panel" (the panel
// window hidden, as its close request does) and "get_autostart" and "set_autostart" (the
// login item's state as {"enabled": boolean}).

#include "agent_tessel_desktop_lib/commands/register.hpp"

namespace agent_tessel_desktop_lib {

class App;

// `app` outlives the dispatcher the commands are registered with.
commands::UiCommands ui_commands(App& app);

}  // namespace agent_tessel_desktop_lib
