#pragma once
// "get_autostart" and "set_autostart": the login item's state as {"enabled": boolean}.

#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"

namespace agent_tessel_desktop_lib {

void register_autostart_commands(bridge::Dispatcher& dispatcher);

}  // namespace agent_tessel_desktop_lib
