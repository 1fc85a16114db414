#pragma once
// The endpoint's one source of randomness: connection identifiers, reset tokens and
// the QUIC core's own random needs. The kernel's CSPRNG in production.

#include <cstdint>
#include <span>

namespace quorvel::peer {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Lives for the whole program; thread-safe.
RandomSource& system_random();

}  // namespace quorvel::peer
