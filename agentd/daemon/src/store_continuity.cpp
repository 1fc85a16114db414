#include "agentd/daemon/daemon.hpp"
#include "agentd/store/store.hpp"
#include "quorvel/log/log.hpp"

namespace agentd {

StoreContinuity Daemon::check_store_continuity(identity::IdentityOrigin identity) const {
  if (store_->origin() == store::StoreOrigin::reopened) return StoreContinuity::kept;
  if (identity == identity::IdentityOrigin::created) return StoreContinuity::first_run;
  // The keychain still holds the key an earlier run made beside a store; that store is
  // gone. Going on with the empty one only asks the devices to pair again, where refusing
  // to start would leave the host unusable until someone removes the file by hand.
  quorvel::log::logger("agentd::daemon")
      .error(
          "the store in {} held nothing although this host has run before: its paired devices, "
          "operations and agent records were lost; devices must pair again",
          folder_.string());
  return StoreContinuity::lost;
}

}  // namespace agentd
