#pragma once
// The bound on connections that have not finished their upgrade: a pool of their own,
// apart from the admitted clients, and a share of it per host and per network, so one
// address, or one home's prefix, that opens thousands of silent connections holds only its
// share. A full pool makes room for a newcomer by ending the oldest pending connection of
// the network that holds the most, so sources that fill the pool together lock nobody out.
// Thread-safe: the listener takes slots, connections give them back.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <asio/ip/address.hpp>

#include "source.hpp"

namespace quorvel::relay_server {

// Connections not yet upgraded from one host (an IPv4 address, an IPv6 /64), from one
// network (an IPv6 /56), and from all sources.
inline constexpr std::size_t kMaxPendingPerSource = 32;
inline constexpr std::size_t kMaxPendingPerNetwork = 128;
inline constexpr std::size_t kMaxPending = 1024;

struct PendingLimits {
  std::size_t per_host = kMaxPendingPerSource;
  std::size_t per_network = kMaxPendingPerNetwork;
  std::size_t total = kMaxPending;
};

class PendingConnections {
 public:
  explicit PendingConnections(PendingLimits limits = {}) : limits_(limits) {}
  // Ends the connection holding a slot that made room for another; called once, on the
  // thread that took the other slot, never under the pool's lock.
  using Ender = std::move_only_function<void()>;

  // Gives a slot back when destroyed or released; move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    void release();
    // How the holder is ended to make room; called at once when that has happened already.
    void on_ended_for_room(Ender ender);
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PendingConnections;
    Slot(PendingConnections* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    PendingConnections* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A slot for a connection from `address`; an empty one when its host or its network
  // holds its most. The pool outlives its slots.
  Slot take(const asio::ip::address& address);
  std::size_t size() const;
  // Connections ended so far to make room.
  std::uint64_t ended_for_room() const;

 private:
  struct Entry {
    Source source;
    Ender ender;
  };
  // Removes a slot's entry under the lock; its ender, if it had one.
  Ender remove(std::uint64_t id);
  void give_back(std::uint64_t id);
  void set_ender(std::uint64_t id, Ender ender);

  PendingLimits limits_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t ended_for_room_ = 0;
  std::map<std::uint64_t, Entry> entries_;  // oldest first
  std::map<Source::Key, std::size_t> by_host_;
  std::map<Source::Key, std::set<std::uint64_t>> by_network_;  // each oldest first
};

}  // namespace quorvel::relay_server
