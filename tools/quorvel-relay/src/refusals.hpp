#pragma once
// Refused upgrades, summed per source and interval: an attack refused thousands of times a
// second costs the log a line per source and interval, and one naming the sources that
// were refused most.
// Thread-safe: connections add, the report takes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

#include "quorvel/relay/upgrade.hpp"

namespace quorvel::relay_server {

class RefusedUpgrades {
 public:
  // Sources told apart within one interval; refusals from any more are summed as others.
  static constexpr std::size_t kSourcesKept = 256;
  // Sources a summary names, the most refused first.
  static constexpr std::size_t kSourcesNamed = 5;

  // Counts a refusal; true for the first from `source` in this interval (worth a line of
  // its own: a client refused by mistake shows in the log at once).
  bool add(const asio::ip::address& source, relay::Answer answer);
  // The summary of what was refused since the last call ("refused 12 upgrades: 10 from
  // 192.0.2.1 (401 x10), ..."), and a new interval; nothing when none was refused.
  std::optional<std::string> take_summary();

 private:
  struct PerSource {
    std::uint64_t total = 0;
    std::map<int, std::uint64_t> by_answer;
  };
  std::mutex mutex_;
  std::map<asio::ip::address, PerSource> sources_;
  std::uint64_t others_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace quorvel::relay_server
