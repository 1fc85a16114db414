#pragma once
// The shell state inside the application: built on the application's runtime, its page and
// its panel, and released once the user-interface loop has ended.

#include <chrono>
#include <memory>

#include "agent_tessel_desktop_lib/runtime/app_state.hpp"

namespace agent_tessel_desktop_lib {

class App;

// The state with the application's facilities: its runtime and blocking pool, the system
// keyring, the data folder $XDG_DATA_HOME/dev.agent-tessel.desktop, the page for events,
// the panel and the exit. `app` outlives the state (the application owns it).
std::shared_ptr<runtime::AppState> make_shell_state(App& app);

// After the loop: ends the pairing listeners and a peer service still running (an exit
// that bypassed the ordered shutdown) and cancels the state's tasks. False when that did
// not finish within `limit` on the runtime. With the runtime up, off its threads.
bool release_shell_state(runtime::AppState& state, std::chrono::milliseconds limit);

// The confirmed shutdown run now, waited for from a thread outside the runtime (the
// user-interface thread once its loop can turn no more): true when the host stopped in
// order within `limit`.
bool stop_host_now(runtime::AppState& state, std::chrono::milliseconds limit);

enum class ExitSource { system, tray };

// An unconfirmed exit request as a task of the state's own: the panel is shown and the page
// asked to confirm. A failure is logged with its code: "Exit request failed ({})" for the
// system's requests, "Exit failed ({})" under the tray's target for the tray's quit.
void spawn_exit_request(runtime::AppState& state, ExitSource source);

}  // namespace agent_tessel_desktop_lib
