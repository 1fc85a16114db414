#pragma once
// One device's permissions for checks repeated at a high rate (every output chunk of a
// process stream): read from the store once, then kept until a grant or a revocation
// through the store moves its devices revision, so such a change is seen by the very next
// check without a query per chunk. A change made to the file by another connection is not
// seen here; the peer connection's own periodic check (through Store::authorize) is.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/store/store.hpp"

namespace agentd::store {

class DevicePermissions {
 public:
  DevicePermissions(std::shared_ptr<Store> store, std::string device_id);

  // As Store::authorize for this device, with the same errors. May be called from any
  // thread.
  Result<> authorize(std::span<const std::string_view> required);

 private:
  std::shared_ptr<Store> store_;
  std::string device_id_;
  std::mutex mutex_;            // taken before the store's connection lock, never the other way
  std::uint64_t revision_ = 0;  // under mutex_: the revision held_ was read at
  std::optional<std::vector<std::string>> held_;  // under mutex_: none until a successful read
};

}  // namespace agentd::store
