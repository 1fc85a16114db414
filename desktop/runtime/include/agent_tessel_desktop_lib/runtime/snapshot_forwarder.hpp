#pragma once
// Every daemon event, and every notice of missed events, becomes a fresh snapshot pushed
// to the panel as "tessel-snapshot"; on the way the held pairing session is forgotten once
// a snapshot shows that session ended.

#include <memory>

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"
#include "agentd/events/event_hub.hpp"

namespace agent_tessel_desktop_lib::runtime {

// Runs until the hub closes (or the task is cancelled). Holds the state weakly: the state
// owns this task. A failed snapshot is skipped silently; a failed emit is ignored.
quorvel::rt::Task<> forward_snapshots(std::weak_ptr<AppState> state,
                                      std::shared_ptr<agentd::Daemon> daemon,
                                      agentd::EventReceiver receiver);

}  // namespace agent_tessel_desktop_lib::runtime
