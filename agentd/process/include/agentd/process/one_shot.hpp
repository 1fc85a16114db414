#pragma once
// A one-shot channel: the receiver completes once a value is sent or the sender is
// gone. Thread-safe; the receive may be cancelled and repeated.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quorvel/rt/task.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::process {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    quorvel::rt::Notify changed;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(value);
      }
      close();
    }

   private:
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->changed.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // The value, or nullopt when the sender went without sending or the wait was
    // cancelled (cancelled() tells which).
    quorvel::rt::Task<std::optional<T>> receive() {
      for (;;) {
        auto seen = state_->changed.generation();
        {
          std::lock_guard lock(state_->mutex);
          if (state_->value) co_return state_->value;
          if (state_->sender_gone) co_return std::nullopt;
        }
        auto cancelled = co_await state_->changed.wait_changed(seen);
        if (cancelled) co_return std::nullopt;
      }
    }
    bool ready() const {
      std::lock_guard lock(state_->mutex);
      return state_->value || state_->sender_gone;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace agentd::process
