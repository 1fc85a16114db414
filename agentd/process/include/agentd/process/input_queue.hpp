#pragma once
// The bounded queue of input writes waiting for a process's input writer.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "agentd/process/one_shot.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::process {

inline constexpr std::size_t kInputQueueCapacity = 8;

// One queued input write; dropping it unanswered tells its writer that the input
// writer closed.
struct WriteRequest {
  std::string peer;   // the writing device
  std::string lease;  // the input lease of the session that wrote
  std::string data;
  OneShot<types::Result<>>::Sender reply;
};

class InputQueue {
 public:
  // False when kInputQueueCapacity requests already wait or the queue is closed.
  bool try_send(WriteRequest request);
  // The oldest request; nullopt once the queue is closed and empty, or when the wait is
  // cancelled.
  quorvel::rt::Task<std::optional<WriteRequest>> receive();
  // Refuses later sends and drops every waiting request (their writers learn it).
  void close();

  // How many requests the input writer has taken so far.
  std::size_t taken_ForTest();

 private:
  std::mutex mutex_;
  std::deque<WriteRequest> requests_;
  bool closed_ = false;
  std::size_t taken_ = 0;
  quorvel::rt::Notify changed_;
};

}  // namespace agentd::process
