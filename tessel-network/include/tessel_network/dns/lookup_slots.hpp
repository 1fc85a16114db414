#pragma once
// A counting semaphore for coroutines: at most N operating-system lookups at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace tessel_network::dns {

class LookupSlots : public std::enable_shared_from_this<LookupSlots> {
 public:
  // Gives its permit back on destruction; movable, and may be released on any thread.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<LookupSlots> slots) : slots_(std::move(slots)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto slots = std::exchange(slots_, nullptr)) slots->give_back();
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    std::shared_ptr<LookupSlots> slots_;
  };

  static std::shared_ptr<LookupSlots> create(std::size_t permits) {
    return std::shared_ptr<LookupSlots>(new LookupSlots(permits));
  }

  // Waits for a permit in arrival order; empty when the wait was cancelled.
  quorvel::rt::Task<std::optional<Permit>> acquire();
  std::size_t available() const;

 private:
  explicit LookupSlots(std::size_t permits) : available_(permits) {}
  void give_back();

  mutable std::mutex mutex_;
  std::size_t available_;
  quorvel::rt::WaitList waiters_;
};

}  // namespace tessel_network::dns
