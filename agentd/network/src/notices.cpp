/*
 * Turns refused, ended and abandoned connections into warning lines without flooding the log. For
 * each kind and source, a table entry keeps the time of the last line and the notices held back
 * since. Under the mutex, note either adds to that number and returns or takes the total, which
 * notice_line then words for the log.
 */
#include "agentd/network/notices.hpp"

#include <fmt/format.h>

#include <iterator>

#include "agentd/network/admission.hpp"
#include "quorvel/log/log.hpp"

namespace agentd::network {

namespace {

constexpr const char* kOtherAddresses = "other addresses";

}  // namespace

std::string notice_line(Notice kind, const std::string& address, std::uint64_t count) {
  switch (kind) {
    case Notice::refused_full:
      return fmt::format(
          "refused {} incoming connection(s) from {}: every connection place is taken", count,
          address);
    case Notice::refused_busy_address:
      return fmt::format(
          "refused {} incoming connection(s) from {}: {} handshakes from there are under way",
          count, address, kMaxHandshakesPerAddress);
    case Notice::ended_over_share:
      return fmt::format(
          "ended {} connection(s) of unpaired devices from {}: beyond their share of places", count,
          address);
    case Notice::ended_to_make_room:
      return fmt::format(
          "ended {} connection(s) of unpaired devices from {} to make room for paired devices",
          count, address);
    case Notice::ended_idle:
      return fmt::format("ended {} idle connection(s) of unpaired devices from {}", count, address);
    case Notice::handshake_abandoned:
      return fmt::format("abandoned {} handshake(s) from {}: not completed in time", count,
                         address);
  }
  return {};
}

void Notices::note(Notice kind, const std::string& address) {
  const auto now = clock_.now();
  std::uint64_t count = 0;
  std::string source = address;
  {
    std::lock_guard lock(mutex_);
    auto it = seen_.find({kind, source});
    if (it == seen_.end() && seen_.size() >= kMaxNoticeSources) {
      // Forget the sources that have been quiet for a whole interval, then share a line.
      for (auto old = seen_.begin(); old != seen_.end();) {
        // An entry with held-back notices stays however old it is, since erasing it would lose a
        // count its next line must report.
        old = old->second.unlogged == 0 && now - old->second.logged >= kNoticeInterval
                  ? seen_.erase(old)
                  : std::next(old);
      }
      // The shared key may be added even to a full table, so the table can pass the limit by one
      // entry per kind.
      if (seen_.size() >= kMaxNoticeSources) source = kOtherAddresses;
      it = seen_.find({kind, source});
    }
    if (it == seen_.end()) {
      seen_.emplace(std::pair{kind, source}, Seen{now, 0});
      count = 1;
    } else if (now - it->second.logged >= kNoticeInterval) {
      // With one line logged and four notices held back, the next notice after the interval logs 4
      // + 1 = 5. Held-back notices wait for such a notice, as no timer writes them.
      count = it->second.unlogged + 1;
      it->second = Seen{now, 0};
    } else {
      ++it->second.unlogged;
      return;
    }
  }
  // The mutex is already released here, so a slow log does not hold up other callers.
  quorvel::log::logger(kNoticeTarget).warn("{}", notice_line(kind, source, count));
}

}  // namespace agentd::network
