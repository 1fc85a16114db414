#pragma once
// Ed25519 identities. An endpoint is named by its public key; its identifier text is
// the key as 64 lowercase hexadecimal digits.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/peer/error.hpp"
#include "quorvel/rt/random.hpp"

namespace quorvel::peer {

class PublicKey {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  PublicKey() = default;
  explicit PublicKey(const Bytes& bytes) : bytes_(bytes) {}
  // Parses the 64-digit lowercase hexadecimal form.
  static Result<PublicKey> from_text(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_text() const;
  auto operator<=>(const PublicKey&) const = default;

 private:
  Bytes bytes_{};
};

// The endpoint identifier is the public key.
using EndpointId = PublicKey;

// The 32-byte Ed25519 seed. Never logged; wiped on destruction.
class SecretKey {
 public:
  static constexpr std::size_t size = 32;
  using Bytes = std::array<std::uint8_t, size>;

  explicit SecretKey(const Bytes& seed);
  // A fresh key from `random`.
  static SecretKey generate(rt::RandomSource& random = rt::system_random());
  SecretKey(const SecretKey&);
  SecretKey& operator=(const SecretKey&);
  ~SecretKey();

  const Bytes& seed() const { return seed_; }
  PublicKey public_key() const { return public_; }

 private:
  Bytes seed_{};
  PublicKey public_;
};

}  // namespace quorvel::peer
