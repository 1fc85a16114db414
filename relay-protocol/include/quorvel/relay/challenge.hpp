#pragma once
// The challenge a client signs to prove it holds the secret key of the public key it
// registers under (Ed25519, libsodium), bound to the TLS connection it answers on.

#include <array>
#include <cstdint>
#include <span>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay {

inline constexpr std::size_t kChallengeMessageBytes =
    kChallengeContext.size() + kChallengeBytes + kChannelBindingBytes;

// The signed bytes: kChallengeContext, the challenge, then the connection's channel binding.
std::array<std::uint8_t, kChallengeMessageBytes> challenge_message(const Challenge& challenge,
                                                                   const ChannelBinding& binding);

// A fresh challenge from the kernel's random source (libsodium's randombytes_buf).
Challenge random_challenge();

// The client's answer for `challenge` on the connection of `binding`, from its 32-byte Ed25519
// secret seed. The expanded secret key lives only during the call and is wiped.
ClientAuth sign_challenge(std::span<const std::uint8_t, 32> secret_seed, const Challenge& challenge,
                          const ChannelBinding& binding);

// Whether `auth` signs `challenge` and `binding` with the secret key of `auth.key`.
bool verify_client_auth(const ClientAuth& auth, const Challenge& challenge,
                        const ChannelBinding& binding);

// libsodium must be initialised before any of the above; safe to call often.
bool init_sodium();

}  // namespace quorvel::relay
