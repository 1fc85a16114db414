#pragma once
// A shared value whose watchers wake only when a newly set value differs from the stored one.

#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quorvel/rt/task.hpp"

namespace veyra::netmon {

template <class T>
class Observable : public std::enable_shared_from_this<Observable<T>> {
  using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

 public:
  explicit Observable(T initial) : value_(std::move(initial)) {}

  // Stores `value` and wakes the watchers when it differs from the stored one.
  bool set(T value) {
    std::vector<std::shared_ptr<Bell>> bells;
    {
      std::lock_guard lock(mutex_);
      if (value == value_) return false;
      value_ = std::move(value);
      ++epoch_;
      std::erase_if(bells_, [](const std::weak_ptr<Bell>& bell) { return bell.expired(); });
      for (const auto& weak : bells_) {
        if (auto bell = weak.lock()) bells.push_back(std::move(bell));
      }
    }
    for (const auto& bell : bells) bell->try_send(asio::error_code{}, true);
    return true;
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Sees every value set after it was made, though values set in between may be skipped.
  class Watcher {
   public:
    // The current value; later changes are those after it.
    T current() {
      std::lock_guard lock(source_->mutex_);
      seen_ = source_->epoch_;
      return source_->value_;
    }
    // The next value that differs from the last one seen; nothing when cancelled.
    quorvel::rt::Task<std::optional<T>> changed() {
      for (;;) {
        {
          std::lock_guard lock(source_->mutex_);
          if (source_->epoch_ != seen_) {
            seen_ = source_->epoch_;
            co_return source_->value_;
          }
        }
        auto [error, rung] = co_await bell_->async_receive(quorvel::rt::nothrow);
        if (error) co_return std::nullopt;
      }
    }

   private:
    friend class Observable;
    Watcher(std::shared_ptr<Observable> source, std::shared_ptr<Bell> bell, std::uint64_t seen)
        : source_(std::move(source)), bell_(std::move(bell)), seen_(seen) {}
    std::shared_ptr<Observable> source_;
    std::shared_ptr<Bell> bell_;
    std::uint64_t seen_;
  };

  Watcher watch(asio::any_io_executor executor) {
    auto bell = std::make_shared<Bell>(executor, 1);
    std::lock_guard lock(mutex_);
    bells_.push_back(bell);
    return Watcher(this->shared_from_this(), std::move(bell), epoch_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t epoch_ = 0;
  std::vector<std::weak_ptr<Bell>> bells_;
};

}  // namespace veyra::netmon
