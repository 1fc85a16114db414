#pragma once
// The per-client bounds of the relay as plain values over time given by the caller: the
// send queue that drops rather than grows, the rate limit on a client's datagrams, and
// the PeerGone limit. Not thread-safe; each has one owner that locks it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay_server {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

struct KeyHash {
  std::size_t operator()(const relay::PublicKey& key) const noexcept;
};

// Frames waiting to be written to one client, at most `limit` bytes of them.
class SendQueue {
 public:
  explicit SendQueue(std::size_t limit) : limit_(limit) {}

  // Queues the frame, or drops it (false, counted) when it would pass the limit.
  bool push(relay::Bytes frame, TimePoint now);
  // The next frame, oldest first.
  std::optional<relay::Bytes> pop();
  bool empty() const { return frames_.empty(); }
  std::size_t bytes() const { return bytes_; }
  std::uint64_t dropped() const { return dropped_; }

  // How long the queue has been full: from the first frame it had to drop until it has
  // drained to half its limit. Zero when it is not full.
  Clock::duration full_for(TimePoint now) const;

 private:
  std::size_t limit_;
  std::deque<relay::Bytes> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<TimePoint> full_since_;
};

// A token bucket: `rate` bytes per second, holding at most `burst` bytes; it starts full.
class TokenBucket {
 public:
  TokenBucket(std::uint64_t rate, std::uint64_t burst, TimePoint now)
      : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), updated_(now) {}

  // Takes `bytes` tokens when the bucket holds them (true); otherwise takes none.
  bool take(std::uint64_t bytes, TimePoint now);

 private:
  std::uint64_t rate_;
  std::uint64_t burst_;
  double tokens_;
  TimePoint updated_;
};

// Whether a client may hear PeerGone for a key now: once per key per interval. Remembers
// at most `capacity` keys; past that, keys whose interval is over are forgotten, and if
// none is, PeerGone is not sent (a client naming ever new keys gets no unbounded memory).
class PeerGoneLimit {
 public:
  PeerGoneLimit(Clock::duration interval, std::size_t capacity)
      : interval_(interval), capacity_(capacity) {}

  bool allow(const relay::PublicKey& key, TimePoint now);

 private:
  Clock::duration interval_;
  std::size_t capacity_;
  std::unordered_map<relay::PublicKey, TimePoint, KeyHash> last_sent_;
};

}  // namespace quorvel::relay_server
