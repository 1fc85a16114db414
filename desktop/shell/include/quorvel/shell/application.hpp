#pragma once
// The application: GtkApplication on the X11 backend, one instance per user, and the
// exit gate. Everything here runs on the user-interface thread unless it says otherwise.
//
// One instance per user: GtkApplication's unique name on the session bus; where no session
// bus can be reached, the abstract socket of instance_socket.hpp, claimed before GTK starts.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "quorvel/shell/instance_socket.hpp"

namespace quorvel::shell {

struct ApplicationHooks {
  // In the first instance only, once the toolkit is up and before anything is shown:
  // the start-up steps. An error ends the start (printed, exit status 1).
  std::function<std::expected<void, std::string>()> setup;
  // In the first instance, for every later launch of the program (its arguments are
  // not passed on).
  std::function<void()> second_launch;
  // Every exit request, the application's own (request_exit) and SIGTERM, SIGINT and
  // SIGHUP: true lets the process exit with `code`, false keeps it running.
  std::function<bool(int code)> exit_requested;
  // In the first instance, when the connection to the display ends (the X server went
  // away, as at the end of a desktop session). The toolkit cannot go on and the loop turns
  // no more: the hook ends the process itself, from inside the toolkit's call on the
  // user-interface thread; if it returns, the process exits with status 1.
  std::function<void()> display_lost;
  // When the session bus connection closes (the bus daemon ended or dropped us), with
  // GLib's reason; on the user-interface thread. The run goes on: GLib's own answer, a
  // SIGTERM to the process, is turned off.
  std::function<void(const std::string& reason)> session_bus_lost;
};

class Application {
 public:
  // `id` is the single-instance name on the session bus ("dev.agent-tessel.desktop").
  Application(std::string id, ApplicationHooks hooks);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Builds the application before run(): keeps this launch the only instance of the user
  // (claiming the abstract socket when no session bus can be reached) and opens the display.
  // LaunchRole::handed_over: another instance took this launch over the socket and showed
  // its panel; do not run. Fails when the display cannot be opened or the single-instance
  // socket cannot be claimed or answered (another user holds it); the text says why.
  std::expected<LaunchRole, std::string> build();

  // Runs the loop on the calling thread (the user-interface thread from now on) and
  // returns the exit status; after a build() that made this the first instance. A second
  // instance on the session bus hands its launch to the first and returns 0 without
  // calling setup. `argv[0]` only is looked at; the program reads its own arguments.
  int run(char* program);

  // Whether build() reached a session bus (the tray needs one). Any thread after build().
  bool has_session_bus() const;

  // Puts an exit request with `code` to the gate. From the user-interface thread.
  void request_exit(int code);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::shell
