/*
 * Keeps passwords in the user's Secret Service through libsecret, which is loaded at run time. The
 * first read or store resolves the needed functions into one table that lasts for the process;
 * later calls and the deleters that free libsecret's results go through the same table. A lookup
 * that finds nothing is followed by a search for locked items, so that a locked item is reported
 * as an access failure and not as missing. Callers see only a KeychainFailure; the text of a
 * libsecret error is dropped.
 */
#include <libsecret/secret.h>

#include <optional>

#include "quorvel/keychain/keychain.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/sys/shared_library.hpp"

namespace quorvel::keychain {
namespace {

// libsecret, with GLib under it, is opened on the first use of the store: a host that keeps
// its key elsewhere never maps them.
struct SecretLibrary {
  // decltype does not evaluate its operand, so each pointer gets its exact type from the library's
  // header without the program having to link against the library.
  decltype(&secret_service_get_sync) service_get_sync;
  decltype(&secret_service_search_sync) service_search_sync;
  decltype(&secret_attributes_build) attributes_build;
  decltype(&secret_item_get_locked) item_get_locked;
  decltype(&secret_password_lookup_binary_sync) password_lookup_binary_sync;
  decltype(&secret_password_store_binary_sync) password_store_binary_sync;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
  decltype(&g_error_free) error_free;
  decltype(&g_object_unref) object_unref;
  decltype(&g_hash_table_unref) hash_table_unref;
  decltype(&g_list_free_full) list_free_full;
};

// All or nothing: if even one function is missing the whole table is refused, so code that holds a
// table can call any entry without testing it. The pointers stay good only while the library is
// loaded, and nothing here closes it.
std::optional<SecretLibrary> open_secret_library() {
  std::string error;
  void* library = sys::open_shared_library("libsecret-1.so.0", error);
  if (!library) {
    quorvel::log::logger("quorvel::keychain")
        .warn("the secret store's library could not be opened: {}", error);
    return std::nullopt;
  }
  SecretLibrary api{};
  using sys::resolve_symbol;
  // The chain stops at the first function not found. Each name must be that of the function whose
  // type its field has.
  const bool resolved =
      resolve_symbol(library, "secret_service_get_sync", api.service_get_sync) &&
      resolve_symbol(library, "secret_service_search_sync", api.service_search_sync) &&
      resolve_symbol(library, "secret_attributes_build", api.attributes_build) &&
      resolve_symbol(library, "secret_item_get_locked", api.item_get_locked) &&
      resolve_symbol(library, "secret_password_lookup_binary_sync",
                     api.password_lookup_binary_sync) &&
      resolve_symbol(library, "secret_password_store_binary_sync",
                     api.password_store_binary_sync) &&
      resolve_symbol(library, "secret_value_new", api.value_new) &&
      resolve_symbol(library, "secret_value_get", api.value_get) &&
      resolve_symbol(library, "secret_value_unref", api.value_unref) &&
      resolve_symbol(library, "g_error_free", api.error_free) &&
      resolve_symbol(library, "g_object_unref", api.object_unref) &&
      resolve_symbol(library, "g_hash_table_unref", api.hash_table_unref) &&
      resolve_symbol(library, "g_list_free_full", api.list_free_full);
  if (!resolved) {
    quorvel::log::logger("quorvel::keychain")
        .warn("the secret store's library lacks a function this host needs");
    return std::nullopt;
  }
  return api;
}

// nullptr when the library cannot be used: every call then fails as an unreachable store.
const SecretLibrary* secret_library() {
  // Initialised once, even when several threads arrive together. A failure is kept as well: it is
  // logged once, and the library is not tried again until the process restarts.
  static const std::optional<SecretLibrary> library = open_secret_library();
  return library ? &*library : nullptr;
}

// The schema's name is stored with each item and matched in lookups, as no flag turns that off, so
// a changed name or attribute would leave items already stored unfindable. The null entry ends the
// attribute list.
const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {"dev.agent-tessel.desktop.GenericPassword",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// This deleter and those below use the table without a null check: unique_ptr calls a deleter only
// for a non-null pointer, and such a pointer can only have come from the loaded library.
struct ErrorDeleter {
  void operator()(GError* error) const { secret_library()->error_free(error); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_library()->value_unref(value); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { secret_library()->object_unref(object); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const { secret_library()->hash_table_unref(table); }
};
// The search hands over the list and a reference to each item, so the items are released along
// with the list's nodes.
struct ItemListDeleter {
  void operator()(GList* items) const {
    secret_library()->list_free_full(items, secret_library()->object_unref);
  }
};

// Whether an item under `service` and `account` exists but stays locked. A lookup answers
// nothing both for a missing item and for one in a locked collection whose unlock prompt was
// dismissed or could not be shown; only a search that leaves locked items locked tells them
// apart (the Secret Service matches locked items by their attributes).
std::expected<bool, KeychainFailure> locked_item_exists(const SecretLibrary& secret,
                                                        const std::string& service,
                                                        const std::string& account) {
  GError* raw_error = nullptr;
  std::unique_ptr<SecretService, ObjectDeleter> secret_service(
      secret.service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!secret_service) return std::unexpected(KeychainFailure::access_failed);
  std::unique_ptr<GHashTable, HashTableDeleter> attributes(secret.attributes_build(
      generic_password_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  // GLib expects the error pointer to be null before a call that may set it.
  raw_error = nullptr;
  // SECRET_SEARCH_ALL asks for every match instead of the first. Leaving out the unlock and
  // load-secrets flags keeps the search from prompting and from fetching any password.
  std::unique_ptr<GList, ItemListDeleter> items(
      secret.service_search_sync(secret_service.get(), generic_password_schema(), attributes.get(),
                                 SECRET_SEARCH_ALL, nullptr, &raw_error));
  error.reset(raw_error);
  // An empty list is a null pointer, so only the error tells a failed search from one without
  // matches.
  if (error) return std::unexpected(KeychainFailure::access_failed);
  for (GList* item = items.get(); item; item = item->next) {
    if (secret.item_get_locked(static_cast<SecretItem*>(item->data))) return true;
  }
  return false;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<Bytes, KeychainFailure> read(std::string_view service,
                                             std::string_view account) override {
    const SecretLibrary* library = secret_library();
    if (!library) return std::unexpected(KeychainFailure::access_failed);
    const SecretLibrary& secret = *library;
    // libsecret takes C strings and a string_view need not end in a NUL, hence the copies.
    const std::string service_text(service);
    const std::string account_text(account);
    GError* raw_error = nullptr;
    // The attributes are variadic name and value pairs that a null pointer must end. The result is
    // null for a failure and for no match alike; only the error separates them.
    std::unique_ptr<SecretValue, ValueDeleter> value(secret.password_lookup_binary_sync(
        generic_password_schema(), nullptr, &raw_error, "service", service_text.c_str(), "account",
        account_text.c_str(), nullptr));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return std::unexpected(KeychainFailure::access_failed);
    if (!value) {
      // Read as missing, a locked item would be replaced by a caller that creates one.
      const auto locked = locked_item_exists(secret, service_text, account_text);
      // Two different tests: !locked means the search itself failed, *locked that it found a
      // locked item. Only a search that worked and met no locked item may answer that the item is
      // missing.
      if (!locked || *locked) return std::unexpected(KeychainFailure::access_failed);
      return std::unexpected(KeychainFailure::item_not_found);
    }
    gsize length = 0;
    const auto* data =
        reinterpret_cast<const std::uint8_t*>(secret.value_get(value.get(), &length));
    // Copied while `value` still owns the buffer. The range comes from the reported length, so NUL
    // bytes inside the password are kept.
    return Bytes(data, data + length);
  }

  std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                             const Bytes& data) override {
    const SecretLibrary* library = secret_library();
    if (!library) return std::unexpected(KeychainFailure::access_failed);
    const SecretLibrary& secret = *library;
    const std::string service_text(service);
    const std::string account_text(account);
    // Text for people who browse their keyring, such as "mail (anna)" for service "mail" and
    // account "anna". Lookups go by the attributes, not by this label.
    const std::string label = service_text + " (" + account_text + ")";
    // The explicit length lets the data hold NUL bytes; a negative length would make libsecret
    // stop at the first one.
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret.value_new(reinterpret_cast<const gchar*>(data.data()),
                         static_cast<gssize>(data.size()), "application/octet-stream"));
    GError* raw_error = nullptr;
    // libsecret replaces an item that has the same attributes, so adding and replacing are one
    // call with no lookup before it.
    const gboolean stored = secret.password_store_binary_sync(
        generic_password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
        &raw_error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (!stored || error) return std::unexpected(KeychainFailure::access_failed);
    return {};
  }
};

}  // namespace

// Opens nothing yet: a library that cannot be loaded shows up as access_failed on the first read
// or store, not here.
std::unique_ptr<Keychain> make_system_keychain() {
  return std::make_unique<SecretServiceKeychain>();
}

}  // namespace quorvel::keychain
