/*
 * Puts one icon in the desktop's tray over D-Bus. install decodes the icon, exports the item
 * object and its menu, then asks for a bus name and starts watching for the tray watcher, so the
 * object and menu exist before a host is told of them. From then on work arrives as GLib
 * callbacks: property reads, clicks, menu choices and watcher changes. They share one
 * heap-allocated State through a raw pointer, and the destructor detaches them before that State
 * is freed.
 */
#include "quorvel/status_notifier/status_notifier_item.hpp"

#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace quorvel::status_notifier {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
// Used both to export the menu and as the Menu property's value; hosts find the menu through that
// property, so the two must agree.
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this XML before it runs the callbacks
// below, so they see only names and argument types declared here. A property added here also needs
// a branch in get_property.
constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// ARGB32 in network byte order, as IconPixmap carries it.
std::expected<GVariant*, std::string> decode_icon(const std::string& png) {
  // The stream borrows the string's bytes without copying them, so png has to outlive it; it is
  // released as soon as decoding ends.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string text = error ? error->message : "the tray icon does not decode";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // These pixels belong to the pixbuf, so they are copied out before it is released.
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string argb;
  argb.reserve(static_cast<std::size_t>(width * height * 4));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows may be padded, so a row starts at y * stride rather than y * width * channels. With 3
      // channels, width 3 and stride 12, pixel (2, 1) starts at 12 + 6 = 18.
      const guchar* p = pixels + y * stride + x * channels;
      // Alpha goes first, and an image without an alpha channel counts as opaque. An RGBA pixel
      // 10, 20, 30, 128 becomes the bytes 128, 10, 20, 30 on any processor.
      argb += static_cast<char>(alpha ? p[3] : 255);
      argb += static_cast<char>(p[0]);
      argb += static_cast<char>(p[1]);
      argb += static_cast<char>(p[2]);
    }
  }
  g_object_unref(pixbuf);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add_value(&pixmaps, g_variant_new("(ii@ay)", width, height, bytes));
  // Sinking the floating reference gives the caller a reference of its own, which it must release.
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

}  // namespace

// Everything the callbacks and the destructor share. A null pointer or a zero id means that step
// of install was not reached or failed, and the destructor relies on this to undo a partial setup.
struct StatusNotifierItem::State {
  ItemSettings settings;
  ItemHandlers handlers;
  std::string bus_name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GVariant* pixmap = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  Registration registration = Registration::waiting_for_watcher;
  // The registration call in flight; cancelled by a newer one and by the item's end.
  GCancellable* registering = nullptr;
};

namespace {

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* state = static_cast<StatusNotifierItem::State*>(data);
  if (g_strcmp0(method, "Activate") == 0) {
    gint x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // The reply goes out before the handler runs, so a slow handler does not keep the caller
    // waiting. It also ends our use of the invocation.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (state->handlers.activate) state->handlers.activate(x, y);
    return;
  }
  // The other clicks and the wheel do nothing; the menu opens from the Menu property.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
  auto* state = static_cast<StatusNotifierItem::State*>(data);
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(state->settings.id.c_str());
  if (property == "Title") return g_variant_new_string(state->settings.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string("");
  // GDBus drops one reference to a returned value that is not floating. The extra reference taken
  // here keeps the state's own pixmap alive for the next read.
  if (property == "IconPixmap") return g_variant_ref(state->pixmap);
  // The item has no icon file, overlay or attention state: hosts ask for them all the same.
  if (property == "IconThemePath" || property == "OverlayIconName" ||
      property == "AttentionIconName" || property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") {
    // An empty array has no element to take its type from, so the element type is passed
    // explicitly.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         state->settings.title.c_str(), "");
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};

// Stores the new state before calling the handler, so a handler that asks registration() sees the
// value it was just given.
void set_registration(StatusNotifierItem::State& state, Registration registration,
                      const std::string& error) {
  state.registration = registration;
  if (state.handlers.registration) state.handlers.registration(registration, error);
}

// Safe to call repeatedly, and also after the call has finished, when cancelling has no effect. A
// call still in flight ends later with a cancelled error, which registration_answered drops.
void cancel_registering(StatusNotifierItem::State& state) {
  if (!state.registering) return;
  g_cancellable_cancel(state.registering);
  g_object_unref(state.registering);
  state.registering = nullptr;
}

void registration_answered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error)) {
    g_variant_unref(reply);
  }
  // Cancelled: a newer registration replaced this one, or the item (and `data`) is gone.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return g_error_free(error);
  // The state is touched only from here on, because after a cancellation the pointer may already
  // dangle.
  auto& state = *static_cast<StatusNotifierItem::State*>(data);
  if (!error) return set_registration(state, Registration::registered, {});
  // An error without a D-Bus name gives null here, and its message text is reported instead.
  // Either text is copied before its source is freed.
  gchar* remote = g_dbus_error_get_remote_error(error);
  const std::string name = remote ? remote : error->message;
  g_free(remote);
  g_error_free(error);
  set_registration(state, Registration::refused, name);
}

// Runs for each new owner of the watcher's name. The previous attempt is cancelled first, so a
// late answer from an old watcher cannot overwrite the state of the new one. With a watcher
// present at the start, the handler hears waiting_for_watcher and then registered or refused.
void register_with_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto& state = *static_cast<StatusNotifierItem::State*>(data);
  cancel_registering(state);
  state.registering = g_cancellable_new();
  set_registration(state, Registration::waiting_for_watcher, {});
  g_dbus_connection_call(bus, watcher_name, "/StatusNotifierWatcher", watcher_name,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", state.bus_name.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, state.registering,
                         registration_answered, &state);
}

void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto& state = *static_cast<StatusNotifierItem::State*>(data);
  cancel_registering(state);
  // When there is no watcher at the start the state is already waiting, so only no_watcher is
  // called. After a registered or refused state the registration handler hears of the change
  // first.
  if (state.registration != Registration::waiting_for_watcher) {
    set_registration(state, Registration::waiting_for_watcher, {});
  }
  if (state.handlers.no_watcher) state.handlers.no_watcher();
}

void menu_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* state = static_cast<StatusNotifierItem::State*>(data);
  // The id was attached to the menu item in install and is owned by it. Separators carry none and
  // are not connected to this callback.
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-id"));
  if (id && state->handlers.chosen) state->handlers.chosen(id);
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusNotifierItem::~StatusNotifierItem() {
  auto& s = *state_;
  // Comes first because the pending answer holds a raw pointer to the state.
  cancel_registering(s);
  if (s.watch_id) g_bus_unwatch_name(s.watch_id);
  if (s.owner_id) g_bus_unown_name(s.owner_id);
  if (s.object_id) g_dbus_connection_unregister_object(s.bus, s.object_id);
  if (s.menu_server) g_object_unref(s.menu_server);
  if (s.menu_root) g_object_unref(s.menu_root);
  if (s.pixmap) g_variant_unref(s.pixmap);
  if (s.node) g_dbus_node_info_unref(s.node);
  // The session connection is shared within the process and outlives this reference, which is why
  // the watch, name and object are each removed explicitly above, while the pointer is still held.
  if (s.bus) g_object_unref(s.bus);
}

const std::string& StatusNotifierItem::bus_name() const {
  return state_->bus_name;
}

Registration StatusNotifierItem::registration() const {
  return state_->registration;
}

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::install(
    ItemSettings settings, ItemHandlers handlers) {
  auto state = std::make_unique<State>();
  state->settings = std::move(settings);
  state->handlers = std::move(handlers);
  // Decoding comes before any bus work, so a bad icon fails without exporting anything.
  auto pixmap = decode_icon(state->settings.icon_png);
  if (!pixmap) return std::unexpected(pixmap.error());
  state->pixmap = *pixmap;
  GError* error = nullptr;
  state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state->bus) {
    std::string text = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // The object is exported from interfaces[0], the only interface in the XML; another one placed
  // ahead of it would be exported in its stead.
  state->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // `state` stays at this address: the item owns it until the objects are gone.
  state->object_id = g_dbus_connection_register_object(
      state->bus, item_path, state->node->interfaces[0], &vtable, state.get(), nullptr, &error);
  if (!state->object_id) {
    std::string text = error ? error->message : "cannot export the tray item";
    if (error) g_error_free(error);
    // Handing the half-built state to a temporary item lets the destructor release what has been
    // acquired so far.
    auto dropped = StatusNotifierItem(std::move(state));
    return std::unexpected(text);
  }

  state->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : state->settings.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    // The empty id alone makes a separator; its label is ignored. Entries "open", "" and "quit"
    // give three children, of which the first and last can be chosen.
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
      g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(menu_activated),
                       state.get());
    }
    dbusmenu_menuitem_child_append(state->menu_root, item);
    // The root holds its own reference to the child, so the local one is dropped.
    g_object_unref(item);
  }
  state->menu_server = dbusmenu_server_new(menu_path);
  dbusmenu_server_set_root(state->menu_server, state->menu_root);

  // Process 4321 gets "org.kde.StatusNotifierItem-4321-1". The suffix and the object path are
  // fixed, so a process can have one item at a time.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Requested before the watch begins, so the name request leaves on this connection ahead of the
  // registration call that quotes the name.
  state->owner_id =
      g_bus_own_name_on_connection(state->bus, state->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                   nullptr, nullptr, nullptr, nullptr);
  // Called at once when a watcher is there, and again for every new owner of its name.
  state->watch_id =
      g_bus_watch_name_on_connection(state->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                     register_with_watcher, watcher_vanished, state.get(), nullptr);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(state)));
}

}  // namespace quorvel::status_notifier
