#pragma once
// The application handle: what the start-up steps, the tray, the commands and the exit
// gate reach. One per process, built by run().
//
// Threads: window() and the panel's own operations belong to the user-interface thread;
// emit(), show_panel() and request_exit() may be called from any thread.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tessel_desktop_lib/bridge/dispatcher.hpp"
#include "agent_tessel_desktop_lib/context.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/rt/reactors.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/shell/application.hpp"
#include "quorvel/shell/web_window.hpp"
#include "quorvel/status_notifier/status_notifier_item.hpp"

namespace agent_tessel_desktop_lib {

namespace runtime {
class AppState;
}

// A point on the screen in physical pixels of the desktop (origin at the top left).
struct Anchor {
  double x = 0;
  double y = 0;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  quorvel::rt::Runtime& runtime() { return *runtime_; }
  // Where each device's connections and agents run, one thread per reactor.
  quorvel::rt::Reactors& reactors() { return *reactors_; }
  bridge::Dispatcher& dispatcher() { return *dispatcher_; }

  // The window with `label` ("main" is the only one), once built; user-interface thread.
  quorvel::shell::WebWindow* window(std::string_view label);

  // Delivers an event to the page without waiting for it: the call is handed to the
  // user-interface thread, so a slow or dead page never holds the caller up. Fails at once
  // when no page can take it now (none has loaded, or its web process ended and the page
  // has not loaded again) or the user-interface loop has ended. Any thread.
  std::expected<void, std::string> emit(std::string_view name, const quorvel::json::Json& payload);
  // The same delivery, with the page's answer: `answered` gets the failure emit() gives at
  // once, or the page's own (no listener, no answer within the window's limit), or success;
  // on any thread, at most once (never when the loop ends before the call reaches the page).
  void emit_answered(std::string_view name, const quorvel::json::Json& payload,
                     quorvel::shell::WebWindow::Done answered);

  // The application's own exit request with `code`, put to the exit gate; any thread.
  void request_exit(int code);
  // Decides every exit request (true lets the process end). Set before run().
  void set_exit_gate(std::function<bool(int code)> gate) { exit_gate_ = std::move(gate); }

  // The shell state (daemon, peer service, shutdown flags); set before run(), dropped
  // before the runtime goes.
  void set_state(std::shared_ptr<runtime::AppState> state) { state_ = std::move(state); }
  runtime::AppState* state() { return state_.get(); }

  // After run(): drops the dispatcher and the state, lets the reactors and the runtime
  // finish what is in flight for up to `drain_limit` each, then stops the runtime, waiting up to
  // `blocking_limit` for the blocking pool. False when a blocking job is stuck: the process must
  // then end without destroying the application (std::_Exit).
  bool stop_runtime(std::chrono::milliseconds drain_limit,
                    std::chrono::milliseconds blocking_limit);

  // Whether the application reached a session bus (the tray needs one); from setup on.
  bool has_session_bus() const;
  // Keeps the tray for the rest of the run.
  void keep_tray(std::unique_ptr<quorvel::status_notifier::StatusNotifierItem> tray) {
    tray_ = std::move(tray);
  }
  // The tray icon, once installed (none without a session bus); user-interface thread.
  const quorvel::status_notifier::StatusNotifierItem* tray() const { return tray_.get(); }

  // Builds the application over `context` and runs it; returns the process's exit status:
  // 0 at once for a launch another instance took over, fatal_exit_status (with the reason
  // on standard error) when the application cannot be built.
  int run(int argc, char** argv, AppContext context);
  // Whether the start-up steps ran (not in a launch handed to another instance, nor when
  // the build failed): only then is there anything of the shell to end.
  bool setup_ran() const { return setup_ran_; }

  // For the start-up steps: the program's arguments, the program path included.
  const std::vector<std::string>& arguments() const { return arguments_; }
  quorvel::shell::Application& shell() { return *shell_; }

  // The user-interface thread's part of the start; see run.cpp.
  std::function<std::expected<void, std::string>()> setup;
  std::function<void()> second_launch;
  // The display's end; never returns (see quorvel::shell::ApplicationHooks::display_lost).
  std::function<void()> display_lost;

 private:
  void build_window();

  std::unique_ptr<quorvel::rt::Runtime> runtime_;
  std::unique_ptr<quorvel::rt::Reactors> reactors_;
  std::unique_ptr<bridge::Dispatcher> dispatcher_;
  std::shared_ptr<runtime::AppState> state_;
  std::unique_ptr<quorvel::shell::Application> shell_;
  std::unique_ptr<quorvel::shell::WebWindow> main_window_;
  std::unique_ptr<quorvel::status_notifier::StatusNotifierItem> tray_;
  std::function<bool(int)> exit_gate_;
  std::vector<std::string> arguments_;
  AppContext context_;
  bool setup_ran_ = false;
  // Written on the user-interface thread, read by emit() from any thread.
  std::atomic<bool> page_ready_{false};
  std::atomic<bool> loop_ended_{false};

  friend class TestChannel;
};

}  // namespace agent_tessel_desktop_lib
