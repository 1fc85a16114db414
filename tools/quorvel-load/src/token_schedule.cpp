#include "token_schedule.hpp"

#include <algorithm>

namespace quorvel::load {
namespace {

constexpr std::chrono::milliseconds kEpoch = TokenSchedule::kHostWindow + TokenSchedule::kMargin;

}  // namespace

TokenSchedule::TokenSchedule(std::chrono::milliseconds run, std::uint32_t streams)
    : run_(run),
      streams_(std::clamp<std::uint32_t>(streams, 1, kHostBudget)),
      spread_(std::min(run, kHostWindow - kMargin)) {}

std::optional<TokenSlot> TokenSchedule::request(std::uint32_t stream, std::uint64_t n) const {
  if (stream >= streams_) return std::nullopt;
  // Tokens of this stream in one epoch: stream, stream + streams, ... below the budget;
  // in epoch 0 the first of them opened the stream.
  const std::uint64_t per_epoch = (kHostBudget - 1 - stream) / streams_ + 1;
  const std::uint64_t first_epoch = per_epoch - 1;
  std::uint64_t epoch = 0;
  std::uint64_t index = n + 1;  // index among this stream's tokens of the epoch
  if (n >= first_epoch) {
    const std::uint64_t later = n - first_epoch;
    epoch = 1 + later / per_epoch;
    index = later % per_epoch;
  }
  const std::uint64_t token = stream + index * streams_;
  const auto epoch_start = kEpoch * static_cast<std::int64_t>(epoch);
  const auto at = epoch_start + spread_ * static_cast<std::int64_t>(token) / kHostBudget;
  if (at >= run_) return std::nullopt;
  return TokenSlot{at, epoch_start + kHostWindow - kMargin};
}

std::uint64_t TokenSchedule::requests_per_connection() const {
  std::uint64_t count = 0;
  for (std::uint32_t stream = 0; stream < streams_; ++stream) {
    std::uint64_t n = 0;
    while (request(stream, n)) ++n;
    count += n;
  }
  return count;
}

}  // namespace quorvel::load
