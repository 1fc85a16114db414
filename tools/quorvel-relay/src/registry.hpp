#pragma once
// The registered clients by public key. Thread-safe: every connection's reader looks up
// destinations here while others register and leave.

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "bounds.hpp"
#include "quorvel/relay/frame.hpp"

namespace quorvel::relay_server {

class Connection;

class Registry {
 public:
  // The client registered under `key`, if it is still there.
  std::shared_ptr<Connection> find(const relay::PublicKey& key) const;
  // Registers `connection` under `key`; returns the connection it replaced, if any.
  std::shared_ptr<Connection> put(const relay::PublicKey& key,
                                  const std::shared_ptr<Connection>& connection);
  // Removes `key` when it still names `connection` (a newer one may have replaced it).
  void remove(const relay::PublicKey& key, const Connection* connection);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<relay::PublicKey, std::weak_ptr<Connection>, KeyHash> clients_;
};

}  // namespace quorvel::relay_server
