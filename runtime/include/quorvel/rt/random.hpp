#pragma once
// Randomness as a dependency: pairing tokens, UUIDs, the identity and endpoint keys,
// connection identifiers and the QUIC core's own random needs all draw from a
// RandomSource&. Production passes system_random(); a test passes a SeededRandom and
// gets the same bytes on every run.

#include <cstdint>
#include <mutex>
#include <span>

namespace quorvel::rt {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely; never fails.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's CSPRNG. Lives for the whole program; thread-safe.
RandomSource& system_random();

// A fixed sequence for tests: the same seed gives the same bytes, in the same order,
// however the calls split them. Not for secrets. Thread-safe.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  std::uint64_t state_;
  std::uint64_t block_ = 0;
  // Bytes of `block_` not yet handed out, taken from its low end.
  unsigned left_ = 0;
};

}  // namespace quorvel::rt
