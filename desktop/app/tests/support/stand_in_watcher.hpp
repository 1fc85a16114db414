#pragma once
// A stand-in StatusNotifierWatcher on a test's session bus: owns the watcher's name,
// records every registration, and lets the test act as the tray host (clicks, menu).

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/json/json.hpp"

namespace agent_tessel_desktop_lib::testing {

// How the watcher takes the name: only while nobody owns it, or from the owner that lets
// it be replaced (the name then changes hands without a moment of no owner).
enum class NameClaim { when_free, replacing };

class StandInWatcher {
 public:
  explicit StandInWatcher(const std::string& bus_address, NameClaim claim = NameClaim::when_free);
  ~StandInWatcher();

  // Whether this watcher owns the watcher's name now.
  bool owns_name();
  // Gives the name up; the watcher stays on the bus.
  void release_name();
  // From now on answers every registration with the D-Bus error
  // "org.freedesktop.DBus.Error.AccessDenied" (still recording it).
  void refuse_registrations() { refusing_ = true; }

  // The service names items registered, in order, every call the bus delivered so far
  // included.
  std::vector<std::string> registrations();
  // A property of the item registered under `service`.
  quorvel::json::Json item_property(const std::string& service, const std::string& name);
  // The primary click at (x, y), as a tray host sends it.
  bool activate(const std::string& service, int x, int y);
  // The menu's entries (label, or "separator") and a click on the entry labelled `label`.
  std::vector<std::string> menu_labels(const std::string& service);
  bool click_menu(const std::string& service, const std::string& label);

 private:
  struct MenuItem {
    int id;
    std::string label;
  };
  std::vector<MenuItem> menu(const std::string& service);

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> registered_;
  std::atomic<bool> refusing_{false};

  friend void watcher_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation*, gpointer);
};

}  // namespace agent_tessel_desktop_lib::testing
