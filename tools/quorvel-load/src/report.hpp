#pragma once
// What one load run saw: answered requests with their latencies, and every refusal,
// close and error by kind.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quorvel/json/json.hpp"

namespace quorvel::load {

// Occurrences by kind, a kind being a short text such as "close 1 stream limit".
class Tally {
 public:
  void add(const std::string& kind, std::uint64_t times = 1) { counts_[kind] += times; }
  void merge(const Tally& other) {
    for (const auto& [kind, times] : other.counts_) add(kind, times);
  }
  bool empty() const { return counts_.empty(); }
  json::Json to_json() const;

 private:
  std::map<std::string, std::uint64_t> counts_;
};

// The value below which `fraction` of `sorted` lies (nearest rank); 0 for no values.
double percentile(const std::vector<double>& sorted, double fraction);

struct Report {
  std::uint32_t connections = 0;
  std::uint32_t streams = 0;
  std::string method;
  std::chrono::milliseconds elapsed{0};
  std::uint64_t requests = 0;                // answered with a result
  std::uint64_t skipped = 0;                 // not sent: their window was closing
  std::vector<double> latencies_ms;          // one per answered request
  Tally refusals;                            // what the host is meant to refuse or close
  std::uint64_t streams_ended_by_close = 0;  // load streams of a connection closed for a limit
  std::string late_connection;  // the refused connection tried again: "admitted" or why not
  Tally errors;                 // anything else

  // {"connections", "streams", "method", "seconds", "requests", "requests_per_second",
  //  "latency_ms": {"p50", "p99", "max"}, "skipped", "refusals", "streams_ended_by_close",
  //  "late_connection", "errors"}
  json::Json to_json();
};

}  // namespace quorvel::load
