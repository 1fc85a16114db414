/*
 * Keeps the books of pending connections: an entry per slot id, a count per host and a set of ids
 * per network, changed together under one mutex. take() checks the shares, ends an older
 * connection if the pool is full, and returns a Slot that removes its entry when released. A Slot
 * whose entry was removed to make room still holds its id; giving it back then finds nothing and
 * changes nothing.
 */
#include "pending.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::relay_server {

PendingConnections::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

PendingConnections::Slot& PendingConnections::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

PendingConnections::Slot::~Slot() {
  release();
}

void PendingConnections::Slot::release() {
  // Clearing owner_ first makes a second release, or the destructor after one, do nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(id_);
}

void PendingConnections::Slot::on_ended_for_room(Ender ender) {
  if (owner_) owner_->set_ender(id_, std::move(ender));
}

PendingConnections::Slot PendingConnections::take(const asio::ip::address& address) {
  const auto source = source_of(address);
  Ender made_room;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    const auto host = by_host_.find(source.host);
    // Both shares are checked before room is made, so a source at its limit is refused without
    // ending another connection.
    if (host != by_host_.end() && host->second >= limits_.per_host) return {};
    const auto network = by_network_.find(source.network);
    if (network != by_network_.end() && network->second.size() >= limits_.per_network) return {};
    if (entries_.size() >= limits_.total) {
      // The network with the most; between equals, the one with the oldest connection.
      const auto most = std::max_element(by_network_.begin(), by_network_.end(),
                                         [](const auto& a, const auto& b) {
                                           if (a.second.size() != b.second.size())
                                             return a.second.size() < b.second.size();
                                           // Ids only grow, so the smaller first id is the older
                                           // and must rank higher: between {3, 9} and {5, 7},
                                           // connection 3 is ended.
                                           return *a.second.begin() > *b.second.begin();
                                         });
      if (most == by_network_.end()) return {};  // a pool of none
      made_room = remove(*most->second.begin());
      ++ended_for_room_;
    }
    id = next_id_++;
    entries_.emplace(id, Entry{source, nullptr});
    ++by_host_[source.host];
    by_network_[source.network].insert(id);
  }
  // Run after the lock is gone, because an ender that releases its slot would lock the mutex
  // again. Empty when the holder had set no ender yet; set_ender() then calls it on arrival.
  if (made_room) made_room();
  return Slot(this, id);
}

std::size_t PendingConnections::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t PendingConnections::ended_for_room() const {
  std::lock_guard lock(mutex_);
  return ended_for_room_;
}

PendingConnections::Ender PendingConnections::remove(std::uint64_t id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return nullptr;
  const auto& source = found->second.source;
  if (const auto host = by_host_.find(source.host); --host->second == 0) by_host_.erase(host);
  const auto network = by_network_.find(source.network);
  network->second.erase(id);
  // Empty sets must go: take() reads the first id of the networks it compares.
  if (network->second.empty()) by_network_.erase(network);
  auto ender = std::move(found->second.ender);
  entries_.erase(found);
  return ender;
}

void PendingConnections::give_back(std::uint64_t id) {
  // Declared before the lock so that it is destroyed after unlocking, with whatever the ender
  // captured.
  Ender unused;
  std::lock_guard lock(mutex_);
  unused = remove(id);
}

void PendingConnections::set_ender(std::uint64_t id, Ender ender) {
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end()) {
      found->second.ender = std::move(ender);
      return;
    }
  }
  // Its room was taken before the holder could say how to end it.
  ender();
}

}  // namespace quorvel::relay_server
