#pragma once
// A counting semaphore taken only without waiting: excess connections and streams are
// refused at once, never queued. A permit gives its slot back when it is destroyed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace agentd::network {

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Slots;
    explicit Permit(std::shared_ptr<Slots> owner) : owner_(std::move(owner)) {}
    void release() {
      if (!owner_) return;
      {
        std::lock_guard lock(owner_->mutex_);
        ++owner_->free_;
      }
      owner_.reset();
    }
    std::shared_ptr<Slots> owner_;
  };

  static std::shared_ptr<Slots> create(std::size_t count) {
    return std::shared_ptr<Slots>(new Slots(count));
  }

  // A permit, or nullopt when every slot is taken.
  std::optional<Permit> try_take() {
    {
      std::lock_guard lock(mutex_);
      if (free_ == 0) return std::nullopt;
      --free_;
    }
    return Permit(shared_from_this());
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  explicit Slots(std::size_t count) : free_(count) {}

  mutable std::mutex mutex_;
  std::size_t free_;
};

}  // namespace agentd::network
