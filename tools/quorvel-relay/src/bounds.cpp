/*
 * Decides what a client's traffic may use: queued bytes, datagram rate and PeerGone notices.
 * Nothing here reads a clock; callers pass the time, and refusals come back as return values.
 */
#include "bounds.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::relay_server {

std::size_t KeyHash::operator()(const relay::PublicKey& key) const noexcept {
  // Keys are public keys, uniformly spread: their first bytes make a fine hash.
  std::size_t hash;
  std::memcpy(&hash, key.data(), sizeof hash);
  return hash;
}

bool SendQueue::push(relay::Bytes frame, TimePoint now) {
  if (bytes_ + frame.size() > limit_) {
    ++dropped_;
    // Later drops keep the first time, so full_for() measures the whole stall.
    if (!full_since_) full_since_ = now;
    return false;
  }
  bytes_ += frame.size();
  frames_.push_back(std::move(frame));
  return true;
}

std::optional<relay::Bytes> SendQueue::pop() {
  if (frames_.empty()) return std::nullopt;
  relay::Bytes frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.size();
  // With a limit of 100, a stall ends at 50 bytes or fewer; popping one frame from a full queue
  // need not end it.
  if (bytes_ <= limit_ / 2) full_since_.reset();
  return frame;
}

Clock::duration SendQueue::full_for(TimePoint now) const {
  if (!full_since_) return Clock::duration::zero();
  return now - *full_since_;
}

bool TokenBucket::take(std::uint64_t bytes, TimePoint now) {
  if (now > updated_) {
    const double seconds = std::chrono::duration<double>(now - updated_).count();
    // At rate 1000 and burst 500, an empty bucket gains 200 after 0.2 s and stops at 500 after 2
    // s.
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(rate_));
    updated_ = now;
  }
  if (static_cast<double>(bytes) > tokens_) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

bool PeerGoneLimit::allow(const relay::PublicKey& key, TimePoint now) {
  const auto found = last_sent_.find(key);
  if (found != last_sent_.end()) {
    if (now - found->second < interval_) return false;
    found->second = now;
    return true;
  }
  if (last_sent_.size() >= capacity_) {
    // The full scan runs only for a new key when the map is at capacity.
    std::erase_if(last_sent_, [&](const auto& entry) { return now - entry.second >= interval_; });
    if (last_sent_.size() >= capacity_) return false;
  }
  last_sent_.emplace(key, now);
  return true;
}

}  // namespace quorvel::relay_server
