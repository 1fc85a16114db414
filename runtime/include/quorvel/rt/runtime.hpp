#pragma once
// The host's asynchronous runtime: one multi-threaded reactor for tasks and a
// separate pool for blocking work (SQLite open, the secret store, getaddrinfo).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

// Runs `work` on `pool` and resumes the caller on its own executor with the result.
template <class Work>
auto run_blocking(asio::thread_pool& pool, Work work) -> Task<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  // g++ 12 may destroy a temporary of a co_await full-expression twice: the lambda that
  // holds `work` is kept in a named operation.
  auto spawned = asio::co_spawn(
      pool, [work = std::move(work)]() mutable -> Task<Result> { co_return work(); },
      asio::use_awaitable);
  co_return co_await std::move(spawned);
}

class Runtime {
 public:
  explicit Runtime(unsigned reactor_threads = 2, unsigned blocking_threads = 4);
  ~Runtime();  // stops the reactor and joins every thread (unless stop_within gave up)

  // Lets the work in flight run to its end: the reactor is no longer held open, and the
  // call waits until it has run out of work or `limit` has passed (false). Tasks still
  // waiting when the reactor stops would otherwise never release what they hold.
  bool drain(std::chrono::milliseconds limit);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops the reactor, joins its threads, and waits up to `blocking_limit` for the jobs
  // still on the blocking pool. A blocking job cannot be cancelled (a secret-store call may
  // wait on an unlock prompt for ever): when one is still running at the limit, the pool and
  // its threads are left behind, never joined, and the answer is false. The process should
  // then end without running destructors that the stuck job may still reach.
  bool stop_within(std::chrono::milliseconds blocking_limit);

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking_pool() { return *blocking_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Owned until stop_within gives up on it; then deliberately leaked with its threads.
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
};

// A task with an owner: dropping the ScopedTask cancels the task (terminal
// cancellation at its next wait point); join() waits until it has ended.
// The task runs on a strand of its own so its cancellation signal is emitted
// on the same serial executor its coroutine resumes on. A ScopedTask must go before
// the execution context it runs on.
class ScopedTask {
 public:
  ScopedTask() = default;
  ScopedTask(asio::any_io_executor executor, Task<> task, std::string name);
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept;
  ~ScopedTask();

  void cancel();
  bool finished() const;
  // Completes once the task has ended (at once when there is none).
  Task<> join();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
