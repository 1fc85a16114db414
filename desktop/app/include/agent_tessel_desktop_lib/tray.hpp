#pragma once
// The tray icon and its menu, and what a click or a menu choice does.

#include <expected>
#include <string>

#include "agent_tessel_desktop_lib/app.hpp"

namespace agent_tessel_desktop_lib::tray {

// Builds the menu and the tray icon (Id "agent-tessel-tray", tooltip "Quorvel", the
// embedded glyph) and keeps them in `app` for the rest of the run. Without a session bus
// there is no tray and the start goes on; any other failure is returned.
std::expected<void, std::string> install(App& app);

// A left click on the icon at a point in the toolkit's logical pixels, as tray hosts send
// it: hides a visible, focused panel, else shows it placed under the point. User-interface
// thread.
void on_click(App& app, int x, int y);

// A menu choice by the entry's identifier ("open", "settings", "quit").
void on_menu(App& app, const std::string& id);

}  // namespace agent_tessel_desktop_lib::tray
