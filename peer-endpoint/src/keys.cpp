/*
 * Converts public keys to and from hexadecimal text and derives each public key from a secret seed
 * with libsodium. SecretKey computes its public half once, at construction, so the two stay
 * matched.
 */
#include "quorvel/peer/keys.hpp"

#include <sodium.h>

namespace quorvel::peer {
namespace {

// Uppercase is rejected, which leaves each key exactly one text form.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// libsodium needs one initialisation per process before its key functions are used.
void ensure_sodium() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const int ready = sodium_init();
  (void)ready;
}

PublicKey derive_public(const SecretKey::Bytes& seed) {
  ensure_sodium();
  PublicKey::Bytes public_bytes{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> expanded{};
  crypto_sign_seed_keypair(public_bytes.data(), expanded.data(), seed.data());
  sodium_memzero(expanded.data(), expanded.size());
  return PublicKey(public_bytes);
}

}  // namespace

Result<PublicKey> PublicKey::from_text(std::string_view text) {
  if (text.size() != size * 2) return std::unexpected(EndpointError::invalid_endpoint_id());
  Bytes bytes{};
  for (std::size_t i = 0; i < size; ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(EndpointError::invalid_endpoint_id());
    // The first digit is the high half: "a7" gives 10 * 16 + 7 = 167, which to_text() splits back
    // into 10 and 7.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return PublicKey(bytes);
}

std::string PublicKey::to_text() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (auto byte : bytes_) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

SecretKey::SecretKey(const Bytes& seed) : seed_(seed), public_(derive_public(seed)) {}

SecretKey SecretKey::generate(rt::RandomSource& random) {
  Bytes seed{};
  random.fill(seed);
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey::SecretKey(const SecretKey&) = default;
SecretKey& SecretKey::operator=(const SecretKey&) = default;
// Copies carry their own seed, so each one clears its own here.
SecretKey::~SecretKey() {
  sodium_memzero(seed_.data(), seed_.size());
}

}  // namespace quorvel::peer
