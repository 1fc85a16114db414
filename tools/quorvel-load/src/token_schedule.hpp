#pragma once
// When each stream of one connection may spend a token of the host's rate limit.
//
// The host allows `budget` takes (stream opens plus requests) per window of `window`,
// the window starting when it set the connection up and again at the first take after
// a window ran out. The schedule spends a whole budget per epoch, evenly over the
// epoch's first `window - margin`, and starts the next epoch `margin` after the window:
// so a host that set the connection up, or saw a request, up to `margin` later or
// earlier than this side still counts every token inside one window.
//
// Epoch 0 begins with the streams' openings (tokens 0 .. streams-1, spent at once);
// token k of an epoch belongs to stream k % streams.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel::load {

struct TokenSlot {
  std::chrono::milliseconds at;        // from the connection's start
  std::chrono::milliseconds deadline;  // not sent by then: skipped, the window is closing
};

class TokenSchedule {
 public:
  static constexpr std::uint32_t kHostBudget = 120;
  static constexpr std::chrono::milliseconds kHostWindow{60'000};
  static constexpr std::chrono::milliseconds kMargin{3'000};

  // `run`: how long requests are sent; `streams`: streams per connection (at least 1,
  // at most the budget).
  TokenSchedule(std::chrono::milliseconds run, std::uint32_t streams);

  // The n-th request (from 0) of stream `stream`; nothing once it would fall after the run.
  std::optional<TokenSlot> request(std::uint32_t stream, std::uint64_t n) const;

  // Requests one connection sends over the whole run when it keeps to the schedule.
  std::uint64_t requests_per_connection() const;

 private:
  std::chrono::milliseconds run_;
  std::uint32_t streams_;
  std::chrono::milliseconds spread_;  // the part of an epoch the budget is spent over
};

}  // namespace quorvel::load
