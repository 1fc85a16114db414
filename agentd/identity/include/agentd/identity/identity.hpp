#pragma once
// The endpoint's Ed25519 secret key, kept stable across runs in the keychain.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agentd/types/error.hpp"
#include "quorvel/keychain/keychain.hpp"

namespace agentd::identity {

using SecretKey = std::array<std::uint8_t, 32>;

// Where the key lives; tests name items of their own.
struct IdentityItem {
  std::string_view service = "dev.agent-tessel.desktop.identity";
  std::string_view account = "v1-ed25519-seed";
};

// Reads the key, or on the first run creates 32 random bytes and stores them.
// Blocking (keychain access): run it on the blocking pool. The key is never logged.
types::Result<SecretKey> load_or_create(quorvel::keychain::Keychain& keychain,
                                        IdentityItem item = {});
// The same on the user's system keychain.
types::Result<SecretKey> load_or_create();

// The endpoint identifier: the Ed25519 public key of `secret` in 64 lowercase hex digits.
std::string endpoint_id(const SecretKey& secret);

}  // namespace agentd::identity
