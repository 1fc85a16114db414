/*
 * Shows and focuses the panel window, at once on the UI thread and otherwise through a posted
 * task, which needs `app` to be still alive. Without a window nothing happens.
 */
#include "agent_tessel_desktop_lib/panel.hpp"

#include "agent_tessel_desktop_lib/config.hpp"
#include "quorvel/shell/ui_thread.hpp"

namespace agent_tessel_desktop_lib {

namespace {
void show_on_ui(App& app, std::optional<Anchor>) {
  auto* panel = app.window(config::main_window);
  if (!panel) return;
  panel->show();
  panel->focus();
}
}  // namespace

void show_panel(App& app, std::optional<Anchor> anchor) {
  if (quorvel::shell::on_ui_thread()) return show_on_ui(app, anchor);
  quorvel::shell::post_to_ui([&app, anchor] { show_on_ui(app, anchor); });
}

}  // namespace agent_tessel_desktop_lib
