#pragma once
// Bringing the panel window on screen.

#include <optional>

#include "agent_tessel_desktop_lib/app.hpp"

namespace agent_tessel_desktop_lib {

// Places, shows and focuses the panel; `anchor` is the tray click's point. Never fails.
// From any thread: the window's operations run on the user-interface thread (inline when
// called there).
void show_panel(App& app, std::optional<Anchor> anchor);

// A tray click's point in physical pixels. Tray hosts (xfce4-panel, lxqt-panel, GTK's own
// StatusNotifierItem hosts) send it in the toolkit's logical pixels: it is multiplied by
// the scale of the monitor whose logical bounds hold it (else the first monitor's).
// User-interface thread.
Anchor physical_click(const quorvel::shell::WebWindow& panel, int x, int y);

}  // namespace agent_tessel_desktop_lib
