/*
 * Maps each public key to its newest participant through weak pointers, so an entry does not keep
 * a client alive. Lookups share the lock, while put() and remove() take it alone.
 */
#include "registry.hpp"

#include <mutex>

namespace quorvel::relay_server {

std::shared_ptr<Participant> Registry::find(const relay::PublicKey& key) const {
  std::shared_lock lock(mutex_);
  const auto found = clients_.find(key);
  return found == clients_.end() ? nullptr : found->second.lock();
}

void Registry::put(const relay::PublicKey& key, const std::shared_ptr<Participant>& participant) {
  std::shared_ptr<Participant> replaced;
  {
    std::unique_lock lock(mutex_);
    auto& slot = clients_[key];
    // Taken before the slot is overwritten: a new or expired slot gives null here, and then there
    // is nobody to close.
    replaced = slot.lock();
    slot = participant;
  }
  // Outside the lock: a participant's close may come back to remove itself.
  if (replaced) replaced->close("replaced by a newer connection with the same key");
}

void Registry::remove(const relay::PublicKey& key, const Participant* participant) {
  std::unique_lock lock(mutex_);
  const auto found = clients_.find(key);
  if (found == clients_.end()) return;
  const auto current = found->second.lock();
  // An expired entry goes whoever asks, but a live one only for its own participant, so a late
  // remove() by a replaced client leaves its successor registered.
  if (!current || current.get() == participant) clients_.erase(found);
}

std::size_t Registry::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

}  // namespace quorvel::relay_server
