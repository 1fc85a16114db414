#pragma once
// The challenge a client signs to prove it holds the secret key of the public key it
// registers under (Ed25519, libsodium).

#include <array>
#include <cstdint>
#include <span>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay {

// The signed bytes: kChallengeContext followed by the challenge.
std::array<std::uint8_t, kChallengeContext.size() + kChallengeBytes> challenge_message(
    const Challenge& challenge);

// A fresh challenge from the kernel's random source (libsodium's randombytes_buf).
Challenge random_challenge();

// The client's answer for `challenge`, from its 32-byte Ed25519 secret seed. The expanded
// secret key lives only during the call and is wiped.
ClientAuth sign_challenge(std::span<const std::uint8_t, 32> secret_seed,
                          const Challenge& challenge);

// Whether `auth` signs `challenge` with the secret key of `auth.key`.
bool verify_client_auth(const ClientAuth& auth, const Challenge& challenge);

// libsodium must be initialised before any of the above; safe to call often.
bool init_sodium();

}  // namespace quorvel::relay
