/*
 * Serves the StatusNotifierWatcher interface from a main context of its own, which a separate
 * thread runs, and plays the tray host's side with blocking calls on the same connection.
 * Registrations arrive on that loop thread and are appended under the mutex; the test's thread
 * reads them as a copy once the loop has caught up. Calls towards an item (properties, activation,
 * menu) run on the caller's thread and need the service name that a registration gave. A failed or
 * timed-out call shows as null, false or an empty list, with no error text kept.
 */
#include "stand_in_watcher.hpp"

#include <future>
#include <stdexcept>

#include "quorvel/sys/testing.hpp"

namespace agent_tessel_desktop_lib::testing {

namespace {
constexpr const char* watcher_xml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// GDBus answers reads from here on the loop thread. Besides ProtocolVersion the XML declares only
// IsStatusNotifierHostRegistered, so the fallback TRUE tells an asking item that a host is
// present. A property added to the XML needs its own branch.
GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_boolean(TRUE);
}

// Fallback for types without a JSON form here: the value becomes one string in GVariant's text
// notation, so a test can only search it, as it does for ToolTip.
quorvel::json::Json to_json(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  quorvel::json::Json out = text;
  g_free(text);
  return out;
}
}  // namespace

// Runs on the loop thread. It stays outside the unnamed namespace because the header's friend
// declaration names a function of the enclosing one; inside, it would be another function without
// access to the private members.
void watcher_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  auto* self = static_cast<StandInWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from `parameters`, so nothing is freed here.
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard lock(self->mutex_);
    // An item may register with an object path instead of a bus name; the caller's unique name is
    // then recorded, so that each entry can serve as a call's destination. "/StatusNotifierItem"
    // sent by ":1.7" is kept as ":1.7".
    self->registered_.push_back(service && *service == '/' ? sender : service);
    // Checked after the push, so a refused attempt still counts as a registration.
    if (self->refusing_) {
      return g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "no items taken");
    }
  }
  // A null value answers with the empty tuple. RegisterStatusNotifierHost ends here too, answered
  // but not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

StandInWatcher::StandInWatcher(const std::string& bus_address, NameClaim claim) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls on the context that is the thread's default when the object
  // is registered. Without this push they would go to the global context, which this class doesn't
  // run.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  // A connection of its own, not the process's shared one: each watcher gets its own unique name,
  // so several can stand on one bus and compete for the well-known name.
  bus_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) throw std::runtime_error(error ? error->message : "no bus");
  node_ = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_method, watcher_property, nullptr, {}};
  // Exported before the name is requested, so an item that reacts to the new owner finds the
  // object there.
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
  // Owned before the loop runs; the reply arrives on this thread's context. Every watcher
  // lets a later one replace it (ALLOW_REPLACEMENT), none waits in the queue (DO_NOT_QUEUE).
  const guint32 flags = 1u | 4u | (claim == NameClaim::replacing ? 2u : 0u);
  // The flags are 5 for when_free and 7 for replacing. The reply's code is not read: with 5
  // against a present owner the constructor still succeeds without the name, which is why tests
  // ask owns_name().
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", flags), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  // Pushing a context also acquires it for one thread, so it must be given back here before the
  // loop thread can push it.
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

StandInWatcher::~StandInWatcher() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(context_);
  // Once joined, no handler can run on this object any more; only then may the registration and
  // the members it uses go.
  thread_.join();
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  // Closing the connection also makes the bus drop the name if this watcher still holds it.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_dbus_node_info_unref(node_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool StandInWatcher::owns_name() {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // The bus answers GetNameOwner with an error when nobody owns the name, which gives no reply and
  // so counts as not ours.
  if (!reply) return false;
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // `owner` points into the reply, so the comparison comes before the unref.
  const bool ours = g_strcmp0(owner, g_dbus_connection_get_unique_name(bus_)) == 0;
  g_variant_unref(reply);
  return ours;
}

// Returns after the bus has answered (or 5 s have passed), so a watcher built next with when_free
// can find the name free.
void StandInWatcher::release_name() {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

std::vector<std::string> StandInWatcher::registrations() {
  // Calls the bus has already handed over wait on the loop at a higher priority than this
  // no-op: once it has run, every registration received so far is recorded.
  std::promise<void> settled;
  auto done = settled.get_future();
  g_main_context_invoke_full(
      context_, G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        static_cast<std::promise<void>*>(data)->set_value();
        return G_SOURCE_REMOVE;
      },
      &settled, nullptr);
  // `settled` lives on this stack frame and the loop thread writes to it, so the function must not
  // return before this wait ends.
  done.wait();
  std::lock_guard lock(mutex_);
  return registered_;
}

// Strings and booleans map to their JSON kinds, an icon list to [width, height, byte count] per
// image, anything else to text. Null means that the item gave no answer within 10 s or answered
// with an error.
quorvel::json::Json StandInWatcher::item_property(const std::string& service,
                                                  const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  quorvel::json::Json out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    out = g_variant_get_string(value, nullptr);
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    out = static_cast<bool>(g_variant_get_boolean(value));
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) {
    out = quorvel::json::Json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint w, h;
    GVariant* bytes;
    // "@ay" hands out a new reference each round, dropped below; only the size of the pixels is
    // kept.
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
      out.push_back({w, h, g_variant_get_size(bytes)});
      g_variant_unref(bytes);
    }
  } else
    out = to_json(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// True says that the item answered the call, not that the window has already moved; callers poll
// for that.
bool StandInWatcher::activate(const std::string& service, int x, int y) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
      g_variant_new("(ii)", x, y), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

// Asks for the root (0) at any depth (-1) with all properties (empty list), but returns only the
// root's direct children.
std::vector<StandInWatcher::MenuItem> StandInWatcher::menu(const std::string& service) {
  std::vector<MenuItem> items;
  const gchar* none[] = {nullptr};
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                  "GetLayout", g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (!reply) return items;
  guint revision;
  GVariant* layout;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child comes boxed in a variant and has to be unwrapped before its (id, properties,
    // children) can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint id;
    GVariant* props;
    GVariant* grand;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // A missing key leaves the pointer null. Found strings are borrowed from `props`, so they are
    // copied into the item before the unrefs.
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    items.push_back(
        {id, type && g_strcmp0(type, "separator") == 0 ? "separator" : (label ? label : "")});
    g_variant_unref(props);
    g_variant_unref(grand);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

std::vector<std::string> StandInWatcher::menu_labels(const std::string& service) {
  std::vector<std::string> labels;
  for (const auto& item : menu(service)) labels.push_back(item.label);
  return labels;
}

// Reads the layout afresh to turn the label into the id that the Event call needs. With equal
// labels the first entry gets the click; an unknown label gives false.
bool StandInWatcher::click_menu(const std::string& service, const std::string& label) {
  for (const auto& item : menu(service)) {
    if (item.label != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

}  // namespace agent_tessel_desktop_lib::testing
