#include "tessel_network/dns/lookup_slots.hpp"

namespace tessel_network::dns {

quorvel::rt::Task<std::optional<LookupSlots::Permit>> LookupSlots::acquire() {
  bool taken_now = false;
  auto ec = co_await waiters_.wait(mutex_, [&] {
    if (available_ == 0) return true;
    --available_;
    taken_now = true;
    return false;
  });
  // A woken waiter was handed the permit by give_back(); a cancelled one was not.
  if (ec && !taken_now) co_return std::nullopt;
  co_return Permit(shared_from_this());
}

std::size_t LookupSlots::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void LookupSlots::give_back() {
  std::lock_guard lock(mutex_);
  if (!waiters_.wake_one_locked()) ++available_;
}

}  // namespace tessel_network::dns
