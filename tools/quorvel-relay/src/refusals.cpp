/*
 * Tallies refused upgrades by source address and answer until a summary is taken. take_summary()
 * moves the tallies out and resets them under the lock, then builds the text without it, so add()
 * does not wait for sorting and formatting.
 */
#include "refusals.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvel::relay_server {

bool RefusedUpgrades::add(const asio::ip::address& source, relay::Answer answer) {
  std::lock_guard lock(mutex_);
  ++total_;
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    // Bounds the map: further new addresses count only in others_ and total_, while sources
    // already kept go on being counted in full.
    if (sources_.size() >= kSourcesKept) {
      ++others_;
      return false;
    }
    found = sources_.emplace(source, PerSource{}).first;
  }
  ++found->second.by_answer[static_cast<int>(answer)];
  // True for a kept source's first refusal since the last summary.
  return ++found->second.total == 1;
}

std::optional<std::string> RefusedUpgrades::take_summary() {
  std::map<asio::ip::address, PerSource> sources;
  std::uint64_t others, total;
  {
    std::lock_guard lock(mutex_);
    if (total_ == 0) return std::nullopt;
    sources.swap(sources_);
    others = std::exchange(others_, 0);
    total = std::exchange(total_, 0);
  }
  std::vector<const std::pair<const asio::ip::address, PerSource>*> most;
  for (const auto& entry : sources) most.push_back(&entry);
  const auto named = std::min(most.size(), kSourcesNamed);
  // The order past the named ones is left unspecified, as those are only summed.
  std::partial_sort(most.begin(), most.begin() + static_cast<std::ptrdiff_t>(named), most.end(),
                    [](const auto* a, const auto* b) { return a->second.total > b->second.total; });
  std::string text = fmt::format("refused {} upgrade{}:", total, total == 1 ? "" : "s");
  for (std::size_t i = 0; i < named; ++i) {
    const auto& [address, counts] = *most[i];
    std::string answers;
    for (const auto& [status, count] : counts.by_answer) {
      answers += fmt::format("{}{} x{}", answers.empty() ? "" : ", ", status, count);
    }
    text += fmt::format("{} {} from {} ({})", i == 0 ? "" : ",", counts.total, address.to_string(),
                        answers);
  }
  std::uint64_t rest = others;
  for (std::size_t i = named; i < most.size(); ++i) rest += most[i]->second.total;
  const auto rest_sources = most.size() - named;
  // others_ counts refusals, not addresses, hence "more than": unnamed sources with 4 and 1
  // refusals plus 3 others give "8 from more than 2 other sources".
  if (others > 0) {
    text += fmt::format(", {} from more than {} other sources", rest, rest_sources);
  } else if (rest > 0) {
    text += fmt::format(", {} from {} other source{}", rest, rest_sources,
                        rest_sources == 1 ? "" : "s");
  }
  return text;
}

}  // namespace quorvel::relay_server
