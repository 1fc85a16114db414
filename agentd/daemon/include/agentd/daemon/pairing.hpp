#pragma once
// The daemon's one pairing window, read and changed only under its pairing lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "agentd/types/records.hpp"
#include "quorvel/rt/async_mutex.hpp"
#include "quorvel/rt/clock.hpp"

namespace agentd {

struct Pairing {
  using Digest = std::array<std::uint8_t, 32>;

  types::PairingState state;         // what the panel sees
  std::optional<Digest> token_hash;  // SHA-256 of the token text, while waiting
  std::optional<quorvel::rt::Clock::time_point> deadline;  // 120 s after the window opened

  // "waiting" or "pending": a window that still takes a request or a decision.
  bool is_open() const;
  // The expiry rule, run before anything looks at the window: an open window at or past
  // its deadline becomes "expired" with its request, and loses its digest. True when it
  // expired the window just now.
  bool expire(quorvel::rt::Clock::time_point now);
  // A new window "waiting" for the token whose digest is `token_hash`, with no request.
  void open(std::string session_id, std::string expires_at, Digest token_hash,
            quorvel::rt::Clock::time_point deadline);
  // Ends an open window as "cancelled", with its request, and drops its digest. False
  // (nothing changed) when no window was open.
  bool cancel();
  // The window's request when it carries `request_id` and still waits for a decision;
  // null otherwise.
  types::PairRequest* pending_request(const std::string& request_id);
  // The same, once the expiry rule has run at `now`: what a decision on a request acts on.
  types::PairRequest* pending_after_expiry(const std::string& request_id,
                                           quorvel::rt::Clock::time_point now);
};

// The record behind its asynchronous lock; shared with the window's watchdog.
struct PairingSlot {
  quorvel::rt::AsyncMutex lock;
  Pairing pairing;
};

}  // namespace agentd
