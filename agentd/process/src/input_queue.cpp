/*
 * Hands input writes from sessions to the input writer, oldest first, under one mutex; changed_
 * wakes the waiting receiver after a push or a close.
 */
#include "agentd/process/input_queue.hpp"

namespace agentd::process {

bool InputQueue::try_send(WriteRequest request) {
  {
    std::lock_guard lock(mutex_);
    // With 8 requests waiting, a ninth is refused and not queued.
    if (closed_ || requests_.size() >= kInputQueueCapacity) return false;
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
  return true;
}

quorvel::rt::Task<std::optional<WriteRequest>> InputQueue::receive() {
  for (;;) {
    // Taken before the queue is checked, so a push or close between the check and the wait still
    // ends the wait.
    auto seen = changed_.generation();
    {
      std::lock_guard lock(mutex_);
      if (!requests_.empty()) {
        WriteRequest request = std::move(requests_.front());
        requests_.pop_front();
        ++taken_;
        co_return std::optional<WriteRequest>(std::move(request));
      }
      if (closed_) co_return std::nullopt;
    }
    auto cancelled = co_await changed_.wait_changed(seen);
    if (cancelled) co_return std::nullopt;
  }
}

void InputQueue::close() {
  std::deque<WriteRequest> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(requests_);
  }
  changed_.notify_all();
  // `dropped` goes here, outside the lock: each reply sender tells its writer.
}

std::size_t InputQueue::taken_ForTest() {
  std::lock_guard lock(mutex_);
  return taken_;
}

}  // namespace agentd::process
