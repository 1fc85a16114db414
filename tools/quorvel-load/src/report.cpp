/*
 * Turns the gathered counts and latencies into the JSON report, sorting the latencies first so
 * that each percentile is an index lookup.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::load {

json::Json Tally::to_json() const {
  json::Json value = json::Json::object();
  for (const auto& [kind, times] : counts_) value[kind] = times;
  return value;
}

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  // For 10 values, 0.50 gives rank 5 (index 4) and 0.99 gives ceil(9.9) = rank 10 (index 9). The
  // clamp keeps fraction 0 on the first value.
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

json::Json Report::to_json() {
  // Sorts the member itself, which is why the method isn't const; percentile and the back() used
  // for max both depend on this order.
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double seconds = static_cast<double>(elapsed.count()) / 1000.0;
  json::Json value = json::Json::object();
  value["connections"] = connections;
  value["streams"] = streams;
  value["method"] = method;
  value["seconds"] = seconds;
  value["requests"] = requests;
  value["requests_per_second"] = seconds > 0 ? static_cast<double>(requests) / seconds : 0.0;
  value["latency_ms"] = {{"p50", percentile(latencies_ms, 0.50)},
                         {"p99", percentile(latencies_ms, 0.99)},
                         {"max", latencies_ms.empty() ? 0.0 : latencies_ms.back()}};
  value["skipped"] = skipped;
  value["refusals"] = refusals.to_json();
  value["streams_ended_by_close"] = streams_ended_by_close;
  value["late_connection"] = late_connection;
  value["errors"] = errors.to_json();
  return value;
}

}  // namespace quorvel::load
