#pragma once
// The bound on connections that have not finished their upgrade: a pool of their own,
// apart from the admitted clients, and a share of it per source, so one address that opens
// thousands of silent connections holds only its share while newcomers from elsewhere
// still get in. Thread-safe: the listener takes slots, connections give them back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

namespace quorvel::relay_server {

// Connections from one source not yet upgraded, and from all sources.
inline constexpr std::size_t kMaxPendingPerSource = 32;
inline constexpr std::size_t kMaxPending = 1024;

class PendingConnections {
 public:
  PendingConnections(std::size_t per_source = kMaxPendingPerSource, std::size_t total = kMaxPending)
      : per_source_(per_source), total_(total) {}

  // Gives a slot back when destroyed or released; move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class PendingConnections;
    using Source = std::array<std::uint8_t, 16>;
    Slot(PendingConnections* owner, Source source) : owner_(owner), source_(source) {}
    PendingConnections* owner_ = nullptr;
    Source source_{};
  };

  // A slot for a connection from `address`; an empty one when its source or the pool holds
  // its most. IPv6 sources count by their /64 (one host's share of addresses), IPv4 and
  // IPv4-mapped ones by the address. The pool outlives its slots.
  Slot take(const asio::ip::address& address);
  std::size_t size() const;

 private:
  void give_back(const Slot::Source& source);

  std::size_t per_source_;
  std::size_t total_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
  std::map<Slot::Source, std::size_t> by_source_;
};

}  // namespace quorvel::relay_server
