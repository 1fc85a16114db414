#include "registry.hpp"

#include <mutex>

namespace quorvel::relay_server {

std::shared_ptr<Connection> Registry::find(const relay::PublicKey& key) const {
  std::shared_lock lock(mutex_);
  const auto found = clients_.find(key);
  return found == clients_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<Connection> Registry::put(const relay::PublicKey& key,
                                          const std::shared_ptr<Connection>& connection) {
  std::unique_lock lock(mutex_);
  auto& slot = clients_[key];
  auto replaced = slot.lock();
  slot = connection;
  return replaced;
}

void Registry::remove(const relay::PublicKey& key, const Connection* connection) {
  std::unique_lock lock(mutex_);
  const auto found = clients_.find(key);
  if (found == clients_.end()) return;
  const auto current = found->second.lock();
  if (!current || current.get() == connection) clients_.erase(found);
}

std::size_t Registry::size() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

}  // namespace quorvel::relay_server
