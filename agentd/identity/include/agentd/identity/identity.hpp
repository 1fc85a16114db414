#pragma once
// The endpoint's Ed25519 secret key, kept stable across runs in the keychain.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"
#include "quorvel/keychain/keychain.hpp"
#include "quorvel/rt/random.hpp"

namespace agentd::identity {

// The 32-byte Ed25519 seed. Wiped on destruction; it has no formatter, so no log record
// can name it.
class SecretKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  // All zero; for containers that need a default (Asio's results of blocking work).
  SecretKey() = default;
  explicit SecretKey(const Bytes& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Bytes& bytes() const { return bytes_; }
  bool operator==(const SecretKey&) const = default;

 private:
  Bytes bytes_{};
};

// Where the key lives; tests name items of their own.
struct IdentityItem {
  std::string_view service = "dev.agent-tessel.desktop.identity";
  std::string_view account = "v1-ed25519-seed";
};

// Whether the key was in the keychain already or made by this run.
enum class IdentityOrigin { found, created };

struct LoadedIdentity {
  SecretKey key;
  IdentityOrigin origin;
};

// Reads the key, or on the first run draws 32 bytes from `random` and stores them; says
// which it did.
types::Result<LoadedIdentity> load_or_create_identity(
    quorvel::keychain::Keychain& keychain, IdentityItem item = {},
    quorvel::rt::RandomSource& random = quorvel::rt::system_random());
// The same on the user's system keychain.
types::Result<LoadedIdentity> load_or_create_identity();

// Reads the key, or on the first run draws 32 bytes from `random` and stores them.
// Blocking (keychain access): run it on the blocking pool. The key is never logged.
types::Result<SecretKey> load_or_create(
    quorvel::keychain::Keychain& keychain, IdentityItem item = {},
    quorvel::rt::RandomSource& random = quorvel::rt::system_random());
// The same on the user's system keychain.
types::Result<SecretKey> load_or_create();

// ("identity_error", "Keychain access failed. Unlock your keychain and retry."): the
// keychain refused a read or a write.
types::TesselError access_failed();
// ("identity_error", "Stored identity has an invalid length."): the stored item is not
// 32 bytes.
types::TesselError invalid_length();
// ("identity_error", "Could not save network identity in Keychain."): the new key could
// not be stored.
types::TesselError save_failed();

// The endpoint identifier: the Ed25519 public key of `secret` in 64 lowercase hex digits.
std::string endpoint_id(const SecretKey& secret);

}  // namespace agentd::identity
