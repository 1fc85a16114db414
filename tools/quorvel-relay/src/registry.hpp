#pragma once
// The registered clients by public key. Thread-safe: every connection's reader looks up
// destinations here while others register and leave.

#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "bounds.hpp"
#include "participant.hpp"
#include "quorvel/relay/frame.hpp"

namespace quorvel::relay_server {

class Registry {
 public:
  // The client registered under `key`, if it is still there.
  std::shared_ptr<Participant> find(const relay::PublicKey& key) const;
  // Registers `participant` under `key`. The client it replaces, if any, is closed.
  void put(const relay::PublicKey& key, const std::shared_ptr<Participant>& participant);
  // Removes `key` when it still names `participant` (a newer one may have replaced it).
  void remove(const relay::PublicKey& key, const Participant* participant);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<relay::PublicKey, std::weak_ptr<Participant>, KeyHash> clients_;
};

}  // namespace quorvel::relay_server
