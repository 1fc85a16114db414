#pragma once
// One value handed from whoever produces it (a blocking job, a c-ares callback) to the
// coroutine awaiting it. Both sides share the handoff, so a waiter that gave up leaves
// the producer writing into memory that is still there.

#include <mutex>
#include <optional>
#include <utility>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace tessel_network::dns {

template <class T>
class Handoff {
 public:
  // The first value delivered is kept; later ones are dropped.
  void deliver(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    delivered_.notify_all();
  }

  // The value, or nullopt when the awaiting operation was cancelled first.
  quorvel::rt::Task<std::optional<T>> wait() {
    for (;;) {
      const auto seen = delivered_.generation();
      {
        std::lock_guard lock(mutex_);
        if (value_) co_return std::move(value_);
      }
      const bool aborted = co_await quorvel::rt::cancelled();
      if (aborted) co_return std::nullopt;
      if (co_await delivered_.wait_changed(seen)) co_return std::nullopt;
    }
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  quorvel::rt::Notify delivered_;
};

}  // namespace tessel_network::dns
