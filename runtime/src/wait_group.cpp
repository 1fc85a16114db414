/*
 * Keeps the count under one mutex and signals only at zero, so waiters sleep through the earlier
 * finishes.
 */
#include "quorvel/rt/wait_group.hpp"

namespace quorvel::rt {

void WaitGroup::add() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void WaitGroup::done() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace quorvel::rt
