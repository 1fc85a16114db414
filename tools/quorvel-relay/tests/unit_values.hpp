#pragma once
// Values the relay's unit tests share: a start time and keys made of one repeated byte.

#include <chrono>
#include <cstdint>

#include "bounds.hpp"

namespace quorvel::relay_server::testing {

inline const TimePoint kStart{std::chrono::seconds(1000)};

inline relay::PublicKey key_of(std::uint8_t fill) {
  relay::PublicKey key;
  key.fill(fill);
  return key;
}

}  // namespace quorvel::relay_server::testing
