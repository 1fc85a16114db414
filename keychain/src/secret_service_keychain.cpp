#include <libsecret/secret.h>

#include "quorvel/keychain/keychain.hpp"

namespace quorvel::keychain {
namespace {

const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = {
      "dev.agent-tessel.desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListDeleter {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// Whether an item under `service` and `account` exists but stays locked. A lookup answers
// nothing both for a missing item and for one in a locked collection whose unlock prompt was
// dismissed or could not be shown; only a search that leaves locked items locked tells them
// apart (the Secret Service matches locked items by their attributes).
std::expected<bool, KeychainFailure> locked_item_exists(const std::string& service,
                                                        const std::string& account) {
  GError* raw_error = nullptr;
  std::unique_ptr<SecretService, ObjectDeleter> secret_service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw_error));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!secret_service) return std::unexpected(KeychainFailure::access_failed);
  std::unique_ptr<GHashTable, HashTableDeleter> attributes(secret_attributes_build(
      generic_password_schema(), "service", service.c_str(), "account", account.c_str(), nullptr));
  raw_error = nullptr;
  std::unique_ptr<GList, ItemListDeleter> items(
      secret_service_search_sync(secret_service.get(), generic_password_schema(), attributes.get(),
                                 SECRET_SEARCH_ALL, nullptr, &raw_error));
  error.reset(raw_error);
  if (error) return std::unexpected(KeychainFailure::access_failed);
  for (GList* item = items.get(); item; item = item->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(item->data))) return true;
  }
  return false;
}

class SecretServiceKeychain final : public Keychain {
 public:
  std::expected<Bytes, KeychainFailure> read(std::string_view service,
                                             std::string_view account) override {
    const std::string service_text(service);
    const std::string account_text(account);
    GError* raw_error = nullptr;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
        generic_password_schema(), nullptr, &raw_error, "service", service_text.c_str(),
        "account", account_text.c_str(), nullptr));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (error) return std::unexpected(KeychainFailure::access_failed);
    if (!value) {
      // Read as missing, a locked item would be replaced by a caller that creates one.
      const auto locked = locked_item_exists(service_text, account_text);
      if (!locked || *locked) return std::unexpected(KeychainFailure::access_failed);
      return std::unexpected(KeychainFailure::item_not_found);
    }
    gsize length = 0;
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return Bytes(data, data + length);
  }

  std::expected<void, KeychainFailure> store(std::string_view service, std::string_view account,
                                             const Bytes& data) override {
    const std::string service_text(service);
    const std::string account_text(account);
    const std::string label = service_text + " (" + account_text + ")";
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(
        reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
        "application/octet-stream"));
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        generic_password_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
        &raw_error, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (!stored || error) return std::unexpected(KeychainFailure::access_failed);
    return {};
  }
};

}  // namespace

std::unique_ptr<Keychain> make_system_keychain() {
  return std::make_unique<SecretServiceKeychain>();
}

}  // namespace quorvel::keychain
