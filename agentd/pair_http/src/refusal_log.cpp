#include "refusal_log.hpp"

#include <fmt/format.h>

#include <asio/ip/address_v4.hpp>

namespace agentd::pair_http {
namespace {

// No connection comes from 0.0.0.0: the key of the addresses counted together.
constexpr SourceAddress kOtherAddresses = 0;

std::string address_text(SourceAddress source) {
  if (source == kOtherAddresses) return "other addresses";
  return asio::ip::address_v4(source).to_string();
}

std::string connections(std::size_t count) {
  return fmt::format("{} connection{}", count, count == 1 ? "" : "s");
}

}  // namespace

std::optional<std::string> RefusalLog::note(Refusal kind, SourceAddress source, TimePoint now) {
  auto key = std::make_pair(kind, source);
  if (!tallies_.contains(key) && tallies_.size() >= kMaxAddresses) key.second = kOtherAddresses;
  auto& tally = tallies_[key];
  ++tally.untold;
  if (tally.told_at && now - *tally.told_at < interval_) return std::nullopt;
  tally.told_at = now;
  return line(kind, key.second, std::exchange(tally.untold, 0));
}

std::vector<std::string> RefusalLog::flush() {
  std::vector<std::string> lines;
  for (auto& [key, tally] : tallies_) {
    if (tally.untold == 0) continue;
    lines.push_back(line(key.first, key.second, std::exchange(tally.untold, 0)));
  }
  return lines;
}

std::string RefusalLog::line(Refusal kind, SourceAddress source, std::size_t count) const {
  switch (kind) {
    case Refusal::source_at_share:
      return fmt::format(
          "pairing listener: refused {} from {}, which already holds {} of the {} places",
          connections(count), address_text(source), share_, capacity_);
    case Refusal::listener_full:
      return fmt::format("pairing listener full: refused {} from {}, all {} places taken",
                         connections(count), address_text(source), capacity_);
    case Refusal::ended_for_room:
      return fmt::format("pairing listener full: ended {} from {} to make room for other addresses",
                         connections(count), address_text(source));
  }
  return {};
}

}  // namespace agentd::pair_http
