/*
 * Answers sit in one mutex-guarded map under record kind and canonical name, each with an absolute
 * end time from the injected clock. Expired entries leave lazily, when a lookup meets one or a
 * store needs room, so the size may still count them.
 */
#include "answer_cache.hpp"

#include "dns_name.hpp"

#include <algorithm>

namespace tessel_network::dns {

AnswerCache::Key AnswerCache::key_of(RecordKind kind, std::string_view name) {
  return {kind, canonical_name(name)};
}

std::optional<AnswerCache::Records> AnswerCache::find(RecordKind kind, std::string_view name) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key_of(kind, name));
  if (found == entries_.end()) return std::nullopt;
  // The end itself is a miss: an answer stored at 100 s for 5 s is gone at 105 s.
  if (found->second.expires <= now) {
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.records;
}

void AnswerCache::store(RecordKind kind, std::string_view name, Records records,
                        std::chrono::seconds lifetime) {
  if (lifetime <= std::chrono::seconds::zero() || capacity_ == 0) return;
  const auto now = clock_.now();
  auto key = key_of(kind, name);
  std::lock_guard lock(mutex_);
  // Replacing an existing key adds no entry, so nothing is evicted for it.
  if (!entries_.contains(key) && entries_.size() >= capacity_) {
    drop_expired_locked(now);
    if (entries_.size() >= capacity_) {
      // The capacity is not zero here, so a full map has an element to erase.
      entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
        return a.second.expires < b.second.expires;
      }));
    }
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(records), now + lifetime});
}

void AnswerCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::size_t AnswerCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void AnswerCache::drop_expired_locked(quorvel::rt::Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace tessel_network::dns
