/*
 * Locks and unlocks the login keyring over D-Bus for tests, and makes service names for them. Lock
 * and unlock each open a connection of their own, send their calls through one helper that turns a
 * failure into text, and drop the connection on return. Unlocking takes two calls in order,
 * because the second must name the session that the first one opened.
 */
#include <gio/gio.h>
#include <uuid/uuid.h>

#include <memory>

#include "quorvel/keychain/testing.hpp"

namespace quorvel::keychain::testing {
namespace {

constexpr const char* secrets_name = "org.freedesktop.secrets";
constexpr const char* secrets_path = "/org/freedesktop/secrets";
constexpr const char* login_path = "/org/freedesktop/secrets/collection/login";

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectDeleter>;
using Reply = std::unique_ptr<GVariant, VariantDeleter>;

// Frees `error`, so the caller must not touch it afterwards; the message is copied out first. A
// null error gives "no reply".
std::string take_message(GError* error) {
  std::string message = error ? error->message : "no reply";
  if (error) g_error_free(error);
  return message;
}

std::expected<Connection, std::string> connect(const std::string& bus_address) {
  GError* error = nullptr;
  // A connection made from an address is taken for a plain peer unless told otherwise. The
  // message-bus flag makes GLib send the Hello call, without which the bus would not route calls
  // to a named service.
  Connection bus(g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return std::unexpected(take_message(error));
  return bus;
}

// `arguments` is floating and consumed by the call.
std::expected<Reply, std::string> call(GDBusConnection* bus, const char* interface,
                                       const char* method, GVariant* arguments) {
  GError* error = nullptr;
  // The null reply type accepts any signature, so a caller that unpacks the reply has to know its
  // shape. The call gives up after 10000 ms.
  Reply reply(g_dbus_connection_call_sync(bus, secrets_name, secrets_path, interface, method,
                                          arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                          nullptr, &error));
  if (!reply) return std::unexpected(std::string(method) + ": " + take_message(error));
  return reply;
}

}  // namespace

std::string unique_service() {
  uuid_t id;
  uuid_generate_random(id);
  // 32 hex digits, four hyphens and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string("dev.agent-tessel.test.") + text;
}

std::expected<void, std::string> lock_login_keyring(const std::string& bus_address) {
  auto bus = connect(bus_address);
  if (!bus) return std::unexpected(bus.error());
  const char* paths[] = {login_path};
  // Lock takes an array of object paths, here with one entry; the @ places an already built value
  // in the tuple.
  auto reply = call(bus->get(), "org.freedesktop.Secret.Service", "Lock",
                    g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> unlock_login_keyring(const std::string& bus_address,
                                                      std::string_view password) {
  auto bus = connect(bus_address);
  if (!bus) return std::unexpected(bus.error());
  // A "plain" session carries the password as it is; the session belongs to this connection.
  auto opened = call(bus->get(), "org.freedesktop.Secret.Service", "OpenSession",
                     g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!opened) return std::unexpected(opened.error());
  GVariant* output = nullptr;
  const char* session = nullptr;
  // "&o" borrows the path from the reply, so `opened` must live until `session` has been used. "v"
  // returns a reference of its own, released at once because a plain session has no use for the
  // output.
  g_variant_get(opened->get(), "(v&o)", &output, &session);
  g_variant_unref(output);
  // The Secret Service's secret structure: session, parameters (empty for a plain session), value
  // and content type. The password goes as a byte array with its length, so its line end is sent
  // too.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  auto unlocked =
      call(bus->get(), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
           "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", login_path, secret));
  if (!unlocked) return std::unexpected(unlocked.error());
  return {};
}

}  // namespace quorvel::keychain::testing
