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
    if (!value) return std::unexpected(KeychainFailure::item_not_found);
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
