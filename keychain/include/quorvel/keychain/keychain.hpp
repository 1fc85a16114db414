#pragma once
// Generic passwords addressed by service and account, kept in the user's secret
// store (the Secret Service on this platform). Blocking: may wait on the secret
// store's daemon or on an unlock prompt, so callers run it on the blocking pool.
// Password data is never logged.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::keychain {

enum class KeychainFailure {
  item_not_found,  // no item under that service and account
  access_failed,   // the store could not be reached, is locked, or refused
};

using Bytes = std::vector<std::uint8_t>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<Bytes, KeychainFailure> read(std::string_view service,
                                                     std::string_view account) = 0;
  // Adds the item, or replaces the data of an existing one.
  virtual std::expected<void, KeychainFailure> store(std::string_view service,
                                                     std::string_view account,
                                                     const Bytes& data) = 0;
};

// The user's login keyring through libsecret.
std::unique_ptr<Keychain> make_system_keychain();

}  // namespace quorvel::keychain
