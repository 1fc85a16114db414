#include "agent_tessel_desktop_lib/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/commands/register.hpp"
#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/context.hpp"
#include "agent_tessel_desktop_lib/embed/page_files.hpp"
#include "agent_tessel_desktop_lib/log_folder.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/runtime/initialize.hpp"
#include "agent_tessel_desktop_lib/shell_state.hpp"
#include "agent_tessel_desktop_lib/test_channel.hpp"
#include "agent_tessel_desktop_lib/tray.hpp"
#include "agent_tessel_desktop_lib/ui_commands.hpp"
#include "quorvel/log/sinks.hpp"

namespace agent_tessel_desktop_lib {

bool started_in_background(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == config::background_argument) return true;
  }
  return false;
}

namespace {

// How long the end of the run waits for the shell's services (each bound apart): the
// ordered shutdown has stopped them already unless an exit bypassed it.
constexpr std::chrono::seconds release_limit{5};
constexpr std::chrono::seconds drain_limit{2};
constexpr std::chrono::seconds blocking_limit{2};
// The ordered shutdown after the display's end: 7 seconds for each of at most 8 agents and
// 3 for the peer service, with room for an initialization that holds the lifecycle lock.
constexpr std::chrono::seconds display_lost_limit{90};

void flush_logs() {
  quorvel::log::flush();
  std::fflush(nullptr);
}

}  // namespace

int run(int argc, char** argv) {
  // Kept to the end of the run: records of the last steps still reach the outputs.
  auto log_outputs = runtime::LogOutputs::install();
  auto context = create_context(embed::panel_files());
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return fatal_exit_status;
  }
  App app;
  ExitGateState gate;
  auto state = make_shell_state(app);
  app.set_state(state);
  if (!commands::register_panel_commands(app.dispatcher(), state, ui_commands(app))) {
    std::fprintf(stderr, "the panel's command table is incomplete\n");
    return fatal_exit_status;
  }
#if QUORVEL_TEST_CHANNEL
  std::unique_ptr<TestChannel> channel;
  register_test_commands(app.dispatcher());
#endif
  const bool background = started_in_background(argc, argv);
  app.setup = [&]() -> std::expected<void, std::string> {
    // The log folder is made private before anything is written into it.
    const auto logs = runtime::log_folder();
    if (!logs) return std::unexpected(std::string("cannot locate the log folder"));
    if (auto done = runtime::protect_log_directory(*logs); !done) return done;
    if (auto done = log_outputs.open_file(*logs); !done) return done;
    if (auto done = runtime::protect_log_directory(*logs); !done) return done;
#if QUORVEL_TEST_CHANNEL
    channel = TestChannel::open_from_environment(app, gate);
#endif
    if (auto installed = tray::install(app); !installed) return installed;
    if (!background) show_panel(app, std::nullopt);
    runtime::spawn_initialize(*state);
    return {};
  };
  app.second_launch = [&app] { show_panel(app, std::nullopt); };
  // The end of the desktop session: nobody is left to confirm, and the toolkit cannot go
  // on. What the shell owns is stopped as a confirmed exit stops it, from here, and the
  // process ends without going back into the toolkit.
  app.display_lost = [&] {
    quorvel::log::logger("agent_tessel_desktop_lib")
        .warn("The display connection ended; stopping the host");
    const bool stopped = stop_host_now(*state, display_lost_limit);
    (void)release_shell_state(*state, release_limit);
    state.reset();
    (void)app.stop_runtime(drain_limit, blocking_limit);
    flush_logs();
    std::_Exit(stopped ? 0 : 1);
  };
  // The application holds the state for as long as the gate can be asked.
  app.set_exit_gate([&gate, shell = state.get()](int) {
    ++gate.requests;
    if (gate.allowed || shell->exit_allowed.load()) return true;
    spawn_exit_request(*shell, ExitSource::system);
    return false;
  });
  const int status = app.run(argc, argv, std::move(*context));
  // A launch handed to the running instance (or a build that failed) started nothing: no
  // service to release and nothing in flight to wait for.
  if (!app.setup_ran()) return status;
#if QUORVEL_TEST_CHANNEL
  channel.reset();
#endif
  const bool released = release_shell_state(*state, release_limit);
  state.reset();
  if (!app.stop_runtime(drain_limit, blocking_limit) || !released) {
    // A job still inside the secret store (or a service that would not stop) may wake and
    // reach what destruction frees: end here, with the logs written.
    flush_logs();
    std::_Exit(status);
  }
  return status;
}

}  // namespace agent_tessel_desktop_lib
