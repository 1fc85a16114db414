#pragma once
// The ordered shutdown. Every request to quit comes here: an unconfirmed one only shows the
// panel and asks the page to confirm ("confirm-exit"); a confirmed one stops the daemon (its
// pairing window, its agent processes one after another, its network state), then the peer
// service within its limit, and only then lets the application exit with code 0.
//
// States, by the flags of AppState:
//   running        nothing set: a request asks for confirmation
//   shutting down  shutdown_started, shutting_down: every request succeeds at once
//   abandoned      shutting_down only (the daemon's stop failed): the shell keeps running,
//                  its commands answer "unavailable"; a new confirmation runs it all again
//   exiting        all three: the exit is let through
// There is no way back to running.

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

namespace agent_tessel_desktop_lib::runtime {

// Whether the user has already confirmed the exit in the panel.
enum class ExitConfirmation { unconfirmed, confirmed };

// Callers: the exit-request task and the tray's quit (unconfirmed) and the command
// "request_exit" (the page's value). An unconfirmed request that finds no page to ask goes
// on as a confirmed one. A failed daemon stop is returned as it came and
// leaves the shutdown abandoned. The lifecycle lock is held only while the flags are set
// and the daemon handle is read; no lock wait has a limit.
quorvel::rt::Task<agentd::types::Result<>> request_shutdown(AppState& state,
                                                            ExitConfirmation confirmation);

}  // namespace agent_tessel_desktop_lib::runtime
