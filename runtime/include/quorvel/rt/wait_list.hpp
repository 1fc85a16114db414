#pragma once
// The building block of the host's asynchronous synchronisation: a list of parked
// coroutines, each woken exactly once, either by its owner (success) or by a
// cancellation of its own operation (operation_aborted).
//
// Asio 1.22's buffered channels cannot serve here: cancelling a waiting receive
// leaves a buffered channel refusing every later try_send.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

class WaitList {
 public:
  WaitList() : state_(std::make_shared<State>()) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Parks the caller. `still_needed` runs under the list's lock just before the
  // caller parks; when it returns false the wait completes at once with success.
  // This closes the gap between checking a condition and parking on it.
  template <class Condition>
  Task<std::error_code> wait(std::mutex& owner_lock, Condition still_needed) {
    auto [ec] = co_await asio::async_initiate<decltype(nothrow), void(std::error_code)>(
        [this, &owner_lock, &still_needed](auto handler) {
          park(owner_lock, still_needed, std::move(handler));
        },
        nothrow);
    co_return ec;
  }

  // Wakes the oldest waiter; false when there was none. Call with the owner's lock held.
  bool wake_one_locked();
  // Wakes every waiter. Call with the owner's lock held.
  void wake_all_locked();
  bool empty_locked() const { return state_->nodes.empty(); }

 private:
  using Completion = std::function<void(std::error_code)>;
  struct State {
    std::list<std::shared_ptr<Completion>> nodes;
    std::mutex* owner_lock = nullptr;
  };

  template <class Condition, class Handler>
  void park(std::mutex& owner_lock, Condition& still_needed, Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // std::function needs a copyable target: keep the move-only handler behind a shared_ptr.
    auto shared_handler = std::make_shared<Handler>(std::move(handler));
    // Deferred rather than posted: the woken task continues the waker's work, so a reactor
    // thread that wakes it runs it next, once the current handler returns, instead of waking
    // another thread for it. A hand-off chain (pipe drain, output pump, stream task, packet
    // write) then costs no futex wake-up and no thread hop per step. From a thread outside
    // the reactor it is an ordinary post.
    auto completion = std::make_shared<Completion>([executor, shared_handler](std::error_code ec) {
      asio::defer(executor, [shared_handler, ec] { std::move (*shared_handler)(ec); });
    });
    std::unique_lock lock(owner_lock);
    if (!still_needed()) {
      lock.unlock();
      (*completion)(std::error_code{});
      return;
    }
    state_->owner_lock = &owner_lock;
    state_->nodes.push_back(completion);
    if (slot.is_connected()) {
      std::weak_ptr<State> weak_state = state_;
      std::weak_ptr<Completion> weak_completion = completion;
      slot.assign([weak_state, weak_completion](asio::cancellation_type) {
        auto state = weak_state.lock();
        auto target = weak_completion.lock();
        if (!state || !target) return;
        std::unique_lock lock(*state->owner_lock);
        for (auto it = state->nodes.begin(); it != state->nodes.end(); ++it) {
          if (*it == target) {
            state->nodes.erase(it);
            lock.unlock();
            (*target)(asio::error::operation_aborted);
            return;
          }
        }
      });
    }
  }

  std::shared_ptr<State> state_;
};

inline bool WaitList::wake_one_locked() {
  if (state_->nodes.empty()) return false;
  auto node = std::move(state_->nodes.front());
  state_->nodes.pop_front();
  (*node)(std::error_code{});
  return true;
}

inline void WaitList::wake_all_locked() {
  auto nodes = std::move(state_->nodes);
  state_->nodes.clear();
  for (auto& node : nodes) (*node)(std::error_code{});
}

// A change counter that coroutines can wait on. The usual shape, which loses no wake-up:
//   auto seen = notify.generation(); check the state; co_await notify.wait_changed(seen);
class Notify {
 public:
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Completes once the generation differs from `seen` (at once if it already does);
  // operation_aborted when the caller's operation was cancelled.
  Task<std::error_code> wait_changed(std::uint64_t seen) {
    co_return co_await waiters_.wait(mutex_, [this, seen] { return generation_ == seen; });
  }
  void notify_all() {
    std::lock_guard lock(mutex_);
    ++generation_;
    waiters_.wake_all_locked();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  WaitList waiters_;
};

}  // namespace quorvel::rt
