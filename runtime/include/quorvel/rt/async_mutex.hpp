#pragma once
// An asynchronous mutual-exclusion lock that may be held across co_await.
// Waiting for it is a cancellation point: a waiter whose operation is cancelled
// leaves the queue without taking the lock. Ownership passes to waiters in
// arrival order.

#include <mutex>
#include <optional>
#include <utility>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace quorvel::rt {

class AsyncMutex {
 public:
  // Unlocks on destruction. Movable, not copyable.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->release();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Empty when the wait was cancelled.
  Task<std::optional<Guard>> lock() {
    bool acquired_now = false;
    auto ec = co_await waiters_.wait(mutex_, [&] {
      if (locked_) return true;
      locked_ = acquired_now = true;
      return false;
    });
    // A woken waiter was handed the lock by release(); a cancelled one was not.
    if (ec && !acquired_now) co_return std::nullopt;
    co_return Guard(*this);
  }

  // Takes the lock only when it is free right now.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(*this);
  }

 private:
  void release() {
    std::lock_guard lock(mutex_);
    if (!waiters_.wake_one_locked()) locked_ = false;
  }

  std::mutex mutex_;
  bool locked_ = false;
  WaitList waiters_;
};

}  // namespace quorvel::rt
