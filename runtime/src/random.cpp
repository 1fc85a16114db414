#include "quorvel/rt/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace quorvel::rt {
namespace {

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() {
    // libsodium aborts by itself when the kernel gives it no randomness; a failed
    // initialisation is that case, met here at once instead of at the first key.
    if (sodium_init() < 0) std::abort();
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

// SplitMix64: small, full-period and well mixed, which is all a test sequence needs.
std::uint64_t next_block(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  for (auto& byte : out) {
    if (left_ == 0) {
      block_ = next_block(state_);
      left_ = 8;
    }
    byte = static_cast<std::uint8_t>(block_);
    block_ >>= 8;
    --left_;
  }
}

}  // namespace quorvel::rt
