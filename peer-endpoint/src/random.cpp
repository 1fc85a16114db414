/*
 * Fills spans with libsodium's random bytes through one shared source, which system_random() hands
 * out only after sodium_init() has run.
 */
#include "quorvel/peer/random.hpp"

#include <sodium.h>

namespace quorvel::peer {
namespace {
class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};
}  // namespace

RandomSource& system_random() {
  static const int initialised = sodium_init();
  (void)initialised;
  static SystemRandom source;
  return source;
}

}  // namespace quorvel::peer
