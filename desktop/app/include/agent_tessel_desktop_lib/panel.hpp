#pragma once
// Bringing the panel window on screen.

#include <optional>

#include "agent_tessel_desktop_lib/app.hpp"

namespace agent_tessel_desktop_lib {

// Places, shows and focuses the panel; `anchor` is the tray click's point. Never fails.
// From any thread: the window's operations run on the user-interface thread (inline when
// called there).
void show_panel(App& app, std::optional<Anchor> anchor);

}  // namespace agent_tessel_desktop_lib
