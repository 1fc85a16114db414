#pragma once
// The daemon's one pairing window, read and changed only under its pairing lock.

#include <array>
#include <cstdint>
#include <optional>

#include "agentd/types/records.hpp"
#include "quorvel/rt/async_mutex.hpp"
#include "quorvel/rt/clock.hpp"

namespace agentd {

struct Pairing {
  types::PairingState state;                               // what the panel sees
  std::optional<std::array<std::uint8_t, 32>> token_hash;  // SHA-256 of the token text, while waiting
  std::optional<quorvel::rt::Clock::time_point> deadline;  // 120 s after the window opened

  // The expiry rule, run before anything looks at the window: an open window
  // ("waiting" or "pending") at or past its deadline becomes "expired" with its
  // request, and loses its digest. True when it expired the window just now.
  bool expire(quorvel::rt::Clock::time_point now);
};

// The record behind its asynchronous lock; shared with the window's watchdog.
struct PairingSlot {
  quorvel::rt::AsyncMutex lock;
  Pairing pairing;
};

}  // namespace agentd
