#pragma once
// The four tasks of one agent process.

#include <memory>
#include <mutex>

#include <asio.hpp>

#include "agentd/process/managed.hpp"
#include "agentd/process/process_manager.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/sys/child.hpp"

namespace agentd::process {

// What the tasks need after the manager may be gone.
struct SupervisionContext {
  std::shared_ptr<std::mutex> state_lock;
  std::shared_ptr<const ChangeCallback> on_change;
  quorvel::rt::Clock* clock;

  void report(const types::ProcessInfo& info) const {
    if (*on_change) (*on_change)(info);
  }
};

// Pushes every read of the pipe into the ring until the pipe ends or fails.
quorvel::rt::Task<> drain(std::shared_ptr<Managed> managed, asio::posix::stream_descriptor pipe,
                          std::string_view stream_name);

// Serves the input queue one request at a time; ends (closing standard input and the
// queue) once the queue is closed and empty, after a failed or timed-out write, or when
// aborted.
quorvel::rt::Task<> input_writer(std::shared_ptr<const SupervisionContext> context,
                                 std::shared_ptr<Managed> managed,
                                 asio::posix::stream_descriptor stdin_pipe);

// Waits for the end of the child (or the stop signal, then stops the group), ends the
// other three tasks and records the final state.
quorvel::rt::Task<> supervise(std::shared_ptr<const SupervisionContext> context,
                              std::shared_ptr<Managed> managed,
                              std::unique_ptr<quorvel::sys::Child> child, StopSignal::Receiver stop,
                              quorvel::rt::ScopedTask writer, quorvel::rt::ScopedTask stdout_drain,
                              quorvel::rt::ScopedTask stderr_drain);

}  // namespace agentd::process
