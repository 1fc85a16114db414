#pragma once
// The listener's account of the connections it turned away or ended, so that a user whose
// device cannot pair can read why: each kind is told for an address when it first happens
// and then at most once per interval, with the count since it was last told; what is still
// untold is told when the listener ends. Addresses past the first kMaxAddresses are counted
// together. Plain values, not thread-safe: the listener task owns it.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "places.hpp"

namespace agentd::pair_http {

// The target of the listener's lines, under the desktop's prefix: the application's log
// keeps only such targets, and a user who cannot pair reads there what was refused.
inline constexpr const char* kRefusalLogTarget = "agent_tessel_desktop::pair_listener";

enum class Refusal {
  source_at_share,  // refused: the address already holds its share of places
  listener_full,    // refused: every place taken, none to free for the address
  ended_for_room,   // a slow connection ended to give its place to another address
};

class RefusalLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kMaxAddresses = 64;

  RefusalLog(std::chrono::steady_clock::duration interval, std::size_t capacity, std::size_t share)
      : interval_(interval), capacity_(capacity), share_(share) {}

  // The line to log now for this occurrence, if it is time for one.
  std::optional<std::string> note(Refusal kind, SourceAddress source, TimePoint now);
  // The lines for every count not told yet.
  std::vector<std::string> flush();

 private:
  struct Tally {
    std::size_t untold = 0;
    std::optional<TimePoint> told_at;
  };
  std::string line(Refusal kind, SourceAddress source, std::size_t count) const;

  std::chrono::steady_clock::duration interval_;
  std::size_t capacity_;
  std::size_t share_;
  std::map<std::pair<Refusal, SourceAddress>, Tally> tallies_;
};

}  // namespace agentd::pair_http
