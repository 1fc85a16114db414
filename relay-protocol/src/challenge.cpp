/*
 * Both ends of the challenge proof build the signed bytes through challenge_message, so signer and
 * verifier cannot disagree on their layout. init_sodium has to succeed before the other functions
 * run.
 */
#include "quorvel/relay/challenge.hpp"

#include <algorithm>

#include <sodium.h>

namespace quorvel::relay {

bool init_sodium() {
  // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, so
  // repeated calls still succeed.
  return sodium_init() >= 0;
}

std::array<std::uint8_t, kChallengeMessageBytes> challenge_message(const Challenge& challenge,
                                                                   const ChannelBinding& binding) {
  std::array<std::uint8_t, kChallengeMessageBytes> message;
  // Each copy starts where the last one ended: 25 + 32 + 32 bytes fill all 89, leaving none of the
  // uninitialised array unwritten.
  auto at = std::copy(kChallengeContext.begin(), kChallengeContext.end(), message.begin());
  at = std::copy(challenge.begin(), challenge.end(), at);
  std::copy(binding.begin(), binding.end(), at);
  return message;
}

Challenge random_challenge() {
  Challenge challenge;
  randombytes_buf(challenge.data(), challenge.size());
  return challenge;
}

ClientAuth sign_challenge(std::span<const std::uint8_t, 32> secret_seed, const Challenge& challenge,
                          const ChannelBinding& binding) {
  ClientAuth auth;
  std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  // Also writes the public key into auth.key, so the answer names the key that signs it.
  crypto_sign_seed_keypair(auth.key.data(), secret_key, secret_seed.data());
  const auto message = challenge_message(challenge, binding);
  crypto_sign_detached(auth.signature.data(), nullptr, message.data(), message.size(), secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return auth;
}

bool verify_client_auth(const ClientAuth& auth, const Challenge& challenge,
                        const ChannelBinding& binding) {
  const auto message = challenge_message(challenge, binding);
  return crypto_sign_verify_detached(auth.signature.data(), message.data(), message.size(),
                                     auth.key.data()) == 0;
}

}  // namespace quorvel::relay
