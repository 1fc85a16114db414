#include "agentd/store/device_permissions.hpp"

namespace agentd::store {

DevicePermissions::DevicePermissions(std::shared_ptr<Store> store, std::string device_id)
    : store_(std::move(store)), device_id_(std::move(device_id)) {}

Result<> DevicePermissions::authorize(std::span<const std::string_view> required) {
  std::lock_guard lock(mutex_);
  // Read before the query: a change that lands during it moves the revision past this
  // one, and the next check reads again.
  const std::uint64_t revision = store_->devices_revision();
  if (!held_ || revision != revision_) {
    held_.reset();
    auto held = store_->permissions(device_id_);
    if (!held) return std::unexpected(std::move(held.error()));
    held_ = std::move(*held);
    revision_ = revision;
  }
  return Store::check_permissions(*held_, required);
}

}  // namespace agentd::store
