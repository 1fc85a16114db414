/*
 * Installs the tray icon and turns its clicks and menu choices into actions on the panel. install
 * builds the settings and handlers and gives the finished item to App; after that, clicks arrive
 * in on_click and menu ids in on_menu. The handlers hold App by reference, so App must outlive the
 * item.
 */
#include "agent_tessel_desktop_lib/tray.hpp"

#include <memory>
#include <utility>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/embed/page_files.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/shell_state.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/status_notifier/status_notifier_item.hpp"

namespace agent_tessel_desktop_lib::embed {
// Declared by hand, so it has to be kept in step with its definition.
const PageFileTable& tray_icon_files();
}

namespace agent_tessel_desktop_lib::tray {

void on_click(App& app, int x, int y) {
  auto* panel = app.window(config::main_window);
  if (!panel) return;
  // A panel that is visible but lacks the focus is not hidden: it is placed at the click and
  // focused, and the next click hides it if it still has the focus.
  if (panel->visible() && panel->focused()) return panel->hide();
  show_panel(app, physical_click(*panel, x, y));
}

// The ids must match the menu entries in install; others do nothing.
void on_menu(App& app, const std::string& id) {
  if (id == "open") return show_panel(app, std::nullopt);
  if (id == "settings") {
    show_panel(app, std::nullopt);
    (void)app.emit("show-settings", nullptr);  // a failed emit is ignored
    return;
  }
  if (id == "quit") {
    // Only starts the request, which runs as a task of the state and logs its own failure.
    if (auto* state = app.state()) spawn_exit_request(*state, ExitSource::tray);
  }
}

std::expected<void, std::string> install(App& app) {
  const auto icon = embed::find(embed::tray_icon_files(), "/tray-icon.png");
  // An error from here makes the application's setup fail. The icon is looked up before the bus,
  // so its absence shows on a system without a bus too.
  if (!icon) return std::unexpected(std::string("the tray icon is missing"));
  // Counts as success, so the application starts without a tray.
  if (!app.has_session_bus()) {
    quorvel::log::logger("agent_tessel_desktop_lib::tray")
        .warn("No session bus: the tray icon is not shown");
    return {};
  }
  quorvel::status_notifier::ItemSettings settings{
      "agent-tessel-tray",
      std::string(config::product_name),
      icon->bytes,
      {{"open", "打开面板"}, {"settings", "设置"}, {"", ""}, {"quit", "退出 Quorvel"}}};
  // Both handlers run on the user-interface thread.
  auto waiting_told = std::make_shared<bool>(false);
  // waiting_told is shared because two handlers use it after install has returned. A first wait
  // warns and sets it, a second stays silent, and a registration clears it, so the wait after that
  // warns again.
  quorvel::status_notifier::ItemHandlers handlers{
      [&app](int x, int y) { on_click(app, x, y); },
      [&app](const std::string& id) { on_menu(app, id); },
      [waiting_told](quorvel::status_notifier::Registration state, const std::string& error) {
        auto& logger = quorvel::log::logger("agent_tessel_desktop_lib::tray");
        if (state == quorvel::status_notifier::Registration::refused) {
          logger.warn("The tray host refused the tray icon ({})", error);
        } else if (state == quorvel::status_notifier::Registration::registered) {
          *waiting_told = false;
          logger.info("The tray icon is registered with the tray host");
        }
      },
      [waiting_told] {
        // Once per wait: a watcher that comes and goes is told of again.
        if (std::exchange(*waiting_told, true)) return;
        quorvel::log::logger("agent_tessel_desktop_lib::tray")
            .warn(
                "No StatusNotifierWatcher on the session bus: the tray icon is shown once a "
                "tray host that shows StatusNotifierItems starts (an XEmbed-only tray shows "
                "none)");
      }};
  auto item = quorvel::status_notifier::StatusNotifierItem::install(std::move(settings),
                                                                    std::move(handlers));
  if (!item) return std::unexpected(item.error());
  // Without this hand-over the item would be destroyed when install returns.
  app.keep_tray(std::move(*item));
  return {};
}

}  // namespace agent_tessel_desktop_lib::tray
