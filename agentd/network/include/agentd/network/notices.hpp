#pragma once
// Log lines for what keeps devices out of the endpoint, so that a user who cannot connect
// can find out why: at most one line per kind and source address per interval, each with
// how many times it happened since the previous line. Addresses only: no key, no token.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "quorvel/rt/clock.hpp"

namespace agentd::network {

inline constexpr std::chrono::seconds kNoticeInterval{60};
// Sources remembered at once; beyond them, the rest share one line.
inline constexpr std::size_t kMaxNoticeSources = 256;
// Under the application's own target, which its log file keeps.
inline constexpr const char* kNoticeTarget = "agent_tessel_desktop::peer_service";

enum class Notice {
  refused_full,          // no connection place was free
  refused_busy_address,  // too many handshakes from the address under way
  ended_over_share,      // an unpaired device beyond its share of places
  ended_to_make_room,    // an unpaired device's connection gave its place to a paired one
  ended_idle,            // an unpaired device's connection with no stream for too long
  handshake_abandoned,   // a handshake that did not complete in time
};

class Notices {
 public:
  explicit Notices(quorvel::rt::Clock& clock) : clock_(clock) {}
  // Counts one `kind` from `address`, and logs it when its interval allows. Any thread.
  void note(Notice kind, const std::string& address);

 private:
  struct Seen {
    quorvel::rt::Clock::time_point logged;
    std::uint64_t unlogged = 0;
  };
  quorvel::rt::Clock& clock_;
  std::mutex mutex_;
  std::map<std::pair<Notice, std::string>, Seen> seen_;
};

// The line of `count` notices of `kind` from `address`.
std::string notice_line(Notice kind, const std::string& address, std::uint64_t count);

}  // namespace agentd::network
