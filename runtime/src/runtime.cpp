#include "quorvel/rt/runtime.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>

namespace quorvel::rt {

Runtime::Runtime(unsigned reactor_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads) {
  for (unsigned i = 0; i < reactor_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.stop();
  blocking_.join();
}

struct ScopedTask::State {
  explicit State(asio::any_io_executor executor)
      : strand(asio::make_strand(executor)), ended(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  // Closed when the task ends; every join() wakes on the closure.
  asio::experimental::concurrent_channel<void(std::error_code, int)> ended;
};

ScopedTask::ScopedTask(asio::any_io_executor executor, Task<> task, std::string name)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(state_->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     state_->signal.slot(),
                     [state = state_, log = LogEscapedException{std::move(name)}](
                         std::exception_ptr error) {
                       log(error);
                       state->done = true;
                       state->ended.close();
                     }));
}

ScopedTask& ScopedTask::operator=(ScopedTask&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

ScopedTask::~ScopedTask() { cancel(); }

void ScopedTask::cancel() {
  if (!state_ || state_->done) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool ScopedTask::finished() const { return !state_ || state_->done; }

Task<> ScopedTask::join() {
  if (!state_) co_return;
  auto state = state_;
  while (!state->done) {
    auto [ec, unused] = co_await state->ended.async_receive(nothrow);
    (void)unused;
    if (ec) break;
  }
}

}  // namespace quorvel::rt
