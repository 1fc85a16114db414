#pragma once
// A tray icon of our own: a StatusNotifierItem on the session bus with its menu exported
// over com.canonical.dbusmenu. It registers with the StatusNotifierWatcher when one is
// there, and again whenever the watcher's owner changes; with none it waits (a session
// without a tray host is normal). User-interface thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::status_notifier {

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
};

struct ItemSettings {
  std::string id;        // the item's Id property
  std::string title;     // Title and the tooltip's title
  std::string icon_png;  // the icon's PNG bytes, sent as IconPixmap (no icon file needed)
  std::vector<MenuEntry> menu;
};

// Where the item stands with the StatusNotifierWatcher.
enum class Registration {
  waiting_for_watcher,  // no watcher owns its name (yet), or the registration is under way
  registered,           // the watcher that owns the name now accepted the item
  refused,              // that watcher answered the registration with an error
};

struct ItemHandlers {
  std::function<void(int x, int y)> activate;         // the primary (left) click at a point
  std::function<void(const std::string& id)> chosen;  // a menu entry was chosen
  // Every change of the registration; `error` is the watcher's D-Bus error name when it
  // refused, else empty.
  std::function<void(Registration state, const std::string& error)> registration;
  // No StatusNotifierWatcher owns its name: at the start when there is none, and whenever
  // the one there goes away. The item waits for one (an XEmbed-only tray shows nothing).
  std::function<void()> no_watcher;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu on the session bus. Fails when the icon does not decode,
  // there is no session bus, or the objects cannot be exported.
  static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> install(
      ItemSettings settings, ItemHandlers handlers);
  ~StatusNotifierItem();

  // The item's bus name, "org.kde.StatusNotifierItem-PID-1".
  const std::string& bus_name() const;
  Registration registration() const;

  struct State;

 private:
  explicit StatusNotifierItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::status_notifier
