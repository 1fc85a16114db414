/*
 * Limits how many history reads run at once for each device. start() waits for a place and returns
 * it as a Slot; releasing the Slot hands the place to a waiter or frees it. mutex_ guards the map
 * and the counts, and an entry is dropped once nobody runs or waits under it.
 */
#include "agentd/daemon/history_reads.hpp"

#include <utility>

namespace agentd {

HistoryReads::Slot& HistoryReads::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = other.owner_;
    device_ = std::move(other.device_);
  }
  return *this;
}

// Emptying device_ first makes a second release do nothing.
void HistoryReads::Slot::release() {
  if (auto device = std::exchange(device_, nullptr)) owner_->give_back(device);
}

quorvel::rt::Task<std::optional<HistoryReads::Slot>> HistoryReads::start(
    const std::string& device_id) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    auto& entry = devices_[device_id];
    if (!entry) {
      entry = std::make_shared<Device>();
      entry->id = device_id;
    }
    device = entry;
    // Counted before the wait, so the entry cannot be forgotten while this caller is suspended.
    ++device->users;
  }
  bool started_now = false;
  auto ec = co_await device->waiters.wait(mutex_, [&] {
    if (device->running >= kHistoryReadsPerDevice) return true;
    ++device->running;
    started_now = true;
    return false;
  });
  // A woken waiter was handed its slot by give_back; a cancelled one was not.
  if (ec && !started_now) {
    std::lock_guard lock(mutex_);
    --device->users;
    forget_if_unused(device);
    co_return std::nullopt;
  }
  co_return Slot(*this, std::move(device));
}

void HistoryReads::give_back(const std::shared_ptr<Device>& device) {
  std::lock_guard lock(mutex_);
  // The slot passes to the oldest waiter, who then runs in its place.
  if (!device->waiters.wake_one_locked()) --device->running;
  // After a handover `running` stays as it was: 2 running and 1 waiting (3 users) become 2 running
  // and 2 users.
  --device->users;
  forget_if_unused(device);
}

void HistoryReads::forget_if_unused(const std::shared_ptr<Device>& device) {
  if (device->users > 0) return;
  auto found = devices_.find(device->id);
  // The pointer is compared too, so a newer entry under the same id is left alone.
  if (found != devices_.end() && found->second == device) devices_.erase(found);
}

std::size_t HistoryReads::waiting(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto found = devices_.find(device_id);
  if (found == devices_.end()) return 0;
  return found->second->users - found->second->running;
}

}  // namespace agentd
