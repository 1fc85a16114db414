/*
 * Keeps a lasting secret seed in a keychain and derives the public identifier from it. The
 * overload taking a keychain, an item and a random source does the work: it returns the stored
 * seed, or draws one and saves it when the item does not exist. The other loaders wrap it, opening
 * the system keychain or dropping the origin. Temporary byte buffers holding the seed are wiped as
 * soon as they have been copied on.
 */
#include "agentd/identity/identity.hpp"

#include <sodium.h>

namespace agentd::identity {
namespace {

using quorvel::keychain::KeychainFailure;

}  // namespace

types::TesselError access_failed() {
  return types::TesselError::create("identity_error",
                                    "Keychain access failed. Unlock your keychain and retry.");
}
types::TesselError invalid_length() {
  return types::TesselError::create("identity_error", "Stored identity has an invalid length.");
}
types::TesselError save_failed() {
  return types::TesselError::create("identity_error",
                                    "Could not save network identity in Keychain.");
}

SecretKey::~SecretKey() {
  sodium_memzero(bytes_.data(), bytes_.size());
}

types::Result<LoadedIdentity> load_or_create_identity(quorvel::keychain::Keychain& keychain,
                                                      IdentityItem item,
                                                      quorvel::rt::RandomSource& random) {
  auto stored = keychain.read(item.service, item.account);
  if (stored) {
    SecretKey::Bytes bytes{};
    const bool right_length = stored->size() == bytes.size();
    if (right_length) std::copy(stored->begin(), stored->end(), bytes.begin());
    // Wiped before the length check returns, so a refused value does not linger in memory either.
    sodium_memzero(stored->data(), stored->size());
    if (!right_length) return std::unexpected(invalid_length());
    SecretKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return LoadedIdentity{key, IdentityOrigin::found};
  }
  // Only a missing item may lead to a new key. Going on after any other failure could replace an
  // identity that exists but cannot be read now.
  if (stored.error() != KeychainFailure::item_not_found) return std::unexpected(access_failed());

  SecretKey::Bytes bytes{};
  random.fill(bytes);
  SecretKey key(bytes);
  quorvel::keychain::Bytes fresh(bytes.begin(), bytes.end());
  sodium_memzero(bytes.data(), bytes.size());
  const auto saved = keychain.store(item.service, item.account, fresh);
  sodium_memzero(fresh.data(), fresh.size());
  // An unsaved key is not handed out: the next run would not find it and would create a different
  // identity.
  if (!saved) return std::unexpected(save_failed());
  return LoadedIdentity{key, IdentityOrigin::created};
}

types::Result<LoadedIdentity> load_or_create_identity() {
  auto keychain = quorvel::keychain::make_system_keychain();
  return load_or_create_identity(*keychain);
}

types::Result<SecretKey> load_or_create(quorvel::keychain::Keychain& keychain, IdentityItem item,
                                        quorvel::rt::RandomSource& random) {
  auto loaded = load_or_create_identity(keychain, item, random);
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->key;
}

types::Result<SecretKey> load_or_create() {
  auto keychain = quorvel::keychain::make_system_keychain();
  return load_or_create(*keychain);
}

std::string endpoint_id(const SecretKey& secret) {
  // A repeated call is harmless: libsodium returns 1 when already initialized and negative only on
  // failure, which gives an empty identifier here.
  if (sodium_init() < 0) return {};
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char expanded[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, expanded, secret.bytes().data());
  sodium_memzero(expanded, sizeof expanded);
  char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
  // The buffer has 65 chars for a 32-byte key; the string takes the 64 digits without the
  // terminating NUL.
  return std::string(hex, crypto_sign_PUBLICKEYBYTES * 2);
}

}  // namespace agentd::identity
