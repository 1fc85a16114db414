#pragma once
// Ending pairing listeners before their lifetime runs out: one object shared by whoever
// may stop them and by every listener opened with it.

#include <atomic>
#include <cstddef>
#include <memory>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::pair_http {

class ListenerStop {
 public:
  ListenerStop() = default;
  ListenerStop(const ListenerStop&) = delete;
  ListenerStop& operator=(const ListenerStop&) = delete;

  // Asks every listener given this object to end: each closes its listening socket, a
  // connection still reading its request is closed without an answer, and one whose
  // request is already with the submission is answered and then closed without
  // lingering. A listener opened with it afterwards ends at once. Any thread; repeated
  // calls change nothing.
  void request();
  bool requested() const { return requested_.load(); }

  // request(), then completes once every listener given this object has ended with all
  // its connection tasks and released what they held (the daemon handle among it).
  quorvel::rt::Task<> stop();

  // Listeners given this object that still hold a task or a connection.
  std::size_t running() const { return running_.load(); }

  // For the listener's tasks: completes once request() has been called (at once when it
  // has been), or when the awaiting operation is cancelled.
  quorvel::rt::Task<> wait_requested();

  // Held by one listener from its spawn until its last task has released it; counts it
  // in running().
  class Running {
   public:
    explicit Running(std::shared_ptr<ListenerStop> stop);
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

   private:
    std::shared_ptr<ListenerStop> stop_;
  };

 private:
  std::atomic<bool> requested_{false};
  quorvel::rt::Notify requested_changed_;
  std::atomic<std::size_t> running_{0};
  quorvel::rt::Notify running_changed_;
};

}  // namespace agentd::pair_http
