#pragma once
// The shared record of one supervised agent process.
//
// Lock order: the hub's state lock, the manager's map, info_mutex, then stop_mutex or
// lease_mutex. A reader of the output takes info_mutex while holding output_mutex;
// nothing takes output_mutex while holding info_mutex. No lock is held across a wait.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agentd/process/input_queue.hpp"
#include "agentd/process/one_shot.hpp"
#include "agentd/process/ring.hpp"
#include "agentd/store/store.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/rt/wait_list.hpp"

namespace agentd::process {

using StopSignal = OneShot<bool>;

struct Managed {
  std::mutex info_mutex;
  types::ProcessInfo info;  // guarded by info_mutex

  std::mutex output_mutex;
  Ring output;  // guarded by output_mutex

  InputQueue input;

  // Signalled on new output, each pipe's end, the final state, a new input lease and
  // each revocation check. Waiters take generation() before they look at the state.
  quorvel::rt::Notify notify;

  std::mutex stop_mutex;
  std::optional<StopSignal::Sender> stop;  // guarded by stop_mutex; taken by the first stop

  std::mutex lease_mutex;
  std::optional<std::string> lease;  // guarded by lease_mutex

  std::shared_ptr<store::Store> store;

  types::ProcessInfo snapshot() {
    std::lock_guard lock(info_mutex);
    return info;
  }
};

}  // namespace agentd::process
