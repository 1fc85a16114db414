#pragma once
// The host initialization: open the daemon in the application data folder if it is not
// open yet (subscribing to its events for the panel and starting a first agent discovery),
// then, if no peer service runs, load the endpoint identity and the relay settings and start
// the peer service under its time limit; record the outcome and tell the panel.

#include <string_view>

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

namespace agent_tessel_desktop_lib::runtime {

// One attempt: does nothing while shutting down or while another attempt runs; otherwise
// records the outcome (clearing or setting the start-up error, the network state "error"
// on a failure with the daemon open), logs it with the error's code only and emits
// "tessel-changed" — unless a shutdown began meanwhile. Run it on a strand.
quorvel::rt::Task<> initialize(AppState& state);

// The steps of one attempt; called only by initialize.
quorvel::rt::Task<agentd::types::Result<>> initialize_inner(AppState& state);

// Runs initialize once as a task the state owns; nobody waits for it.
void spawn_initialize(AppState& state);

}  // namespace agent_tessel_desktop_lib::runtime
