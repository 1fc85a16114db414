/*
 * Runs an io_context on a set of reactor threads beside a separate pool for blocking work, and
 * ties a spawned task to an owner that cancels it. Shutdown comes in two strengths: draining lets
 * the outstanding work run out, stopping abandons it and joins the threads. A ScopedTask and its
 * completion handler share one State, so either may go first; the handler sets the flag before it
 * notifies, and join relies on that order.
 */
#include "quorvel/rt/runtime.hpp"

#include <atomic>
#include <future>

#include "quorvel/rt/wait_list.hpp"

namespace quorvel::rt {

Runtime::Runtime(unsigned reactor_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(std::make_unique<asio::thread_pool>(blocking_threads)) {
  for (unsigned i = 0; i < reactor_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

bool Runtime::drain(std::chrono::milliseconds limit) {
  // With the guard gone the context stops by itself once its last outstanding work ends, which is
  // what the loop polls for.
  work_.reset();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!io_.stopped()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Runtime::stop_within(std::chrono::milliseconds blocking_limit) {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (!blocking_) return true;
  blocking_->stop();
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  // The joiner owns nothing but the promise: if it is left behind, it outlives us safely.
  std::thread joiner([pool = blocking_.get(), joined] {
    pool->join();
    joined->set_value();
  });
  if (done.wait_for(blocking_limit) == std::future_status::ready) {
    joiner.join();
    blocking_.reset();
    return true;
  }
  // The pool is left behind with the joiner, which still uses it; the pointer given up here also
  // keeps the destructor from joining it again.
  joiner.detach();
  (void)blocking_.release();
  return false;
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (blocking_) {
    blocking_->stop();
    blocking_->join();
  }
}

struct ScopedTask::State {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  Notify ended;  // notified once, when the task has ended
};

ScopedTask::ScopedTask(asio::any_io_executor executor, Task<> task, std::string name)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(
      state_->strand, std::move(task),
      asio::bind_cancellation_slot(
          state_->signal.slot(),
          [state = state_, log = LogEscapedException{std::move(name)}](std::exception_ptr error) {
            log(error);
            state->done = true;
            state->ended.notify_all();
          }));
}

ScopedTask& ScopedTask::operator=(ScopedTask&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

ScopedTask::~ScopedTask() {
  cancel();
}

void ScopedTask::cancel() {
  if (!state_ || state_->done) return;
  // A cancellation signal is not thread-safe, so it is emitted on the task's own strand. The task
  // may end before this handler runs, hence the second look at the flag.
  asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool ScopedTask::finished() const {
  return !state_ || state_->done;
}

Task<> ScopedTask::join() {
  if (!state_) co_return;
  auto state = state_;
  for (;;) {
    // Read before the flag: an end that falls between the check and the wait has then already
    // changed the generation, and the wait completes at once.
    const auto seen = state->ended.generation();
    if (state->done) break;
    if (auto ec = co_await state->ended.wait_changed(seen)) break;
  }
}

}  // namespace quorvel::rt
