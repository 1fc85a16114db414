#pragma once
// The tests' control channel, compiled into test builds only (QUORVEL_TEST_CHANNEL): a
// Unix socket named by the environment variable QUORVEL_TEST_CONTROL, one JSON request
// per line, one JSON answer per line ({"ok": V} or {"error": "text"}):
//   {"op":"eval","script":S}   runs S as the body of an async function in the page
//   {"op":"window"}            {"visible","focused","x","y","width","height","scale",
//                               "loads","refused","uri"} of the panel
//                               (refused: navigations refused) (physical pixels)
//   {"op":"emit","name":N,"payload":P}   a shell event to the page
//   {"op":"serve","path":P}    what the page's scheme answers for P: {"contentType",
//                               "headers":{...},"body"} or null
//   {"op":"show"} / {"op":"hide"}        the panel shown (and focused) or hidden
//   {"op":"exit","code":N}     the application's own exit request
//   {"op":"allow_exit"}        lets the next exit request through the gate
//   {"op":"log","target","level","text"}  a record through the logger of that target
//   {"op":"exit_requests"}     how many exit requests the gate has seen
// Runs on the user-interface thread.

#include <atomic>
#include <memory>

namespace agent_tessel_desktop_lib {

class App;
namespace bridge {
class Dispatcher;
}
namespace runtime {
struct ShellServices;
}

struct ExitGateState {
  std::atomic<bool> allowed{false};
  std::atomic<int> requests{0};
};

class TestChannel {
 public:
  // Nothing when QUORVEL_TEST_CONTROL is not set or the socket cannot be opened.
  static std::unique_ptr<TestChannel> open_from_environment(App& app, ExitGateState& gate);
  ~TestChannel();

  struct State;

 private:
  explicit TestChannel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Commands for the bridge's own tests: "test_echo" (answers args.value), "test_fail"
// (fails with args.code and args.message), "test_sync_echo" (the same on the
// user-interface thread).
void register_test_commands(bridge::Dispatcher& dispatcher);

// What a test may put in place of the system's facilities, from the environment:
// QUORVEL_TEST_FOLDER_OPENER=PATH opens folders instead of xdg-open (a path, as given).
void apply_test_services(runtime::ShellServices& services);

}  // namespace agent_tessel_desktop_lib
