/*
 * Assembles the application: registers the commands, then gives App its setup, second-launch and
 * exit callbacks and runs it. Commands are registered before the loop starts, while logging, the
 * tray and the first showing of the panel wait for setup. The callbacks hold references to locals
 * of run(), which stay valid because app.run() returns first.
 */
#include "agent_tessel_desktop_lib/run.hpp"

#include <string_view>

#include <spdlog/spdlog.h>

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/autostart_commands.hpp"
#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/log_folder.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/test_channel.hpp"
#include "agent_tessel_desktop_lib/tray.hpp"

namespace agent_tessel_desktop_lib {

// Looks for an exact match in every argument, argv[0] included, and skips null entries.
bool started_in_background(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == config::background_argument) return true;
  }
  return false;
}

int run(int argc, char** argv) {
  App app;
  ExitGateState gate;
#if QUORVEL_TEST_CHANNEL
  std::unique_ptr<TestChannel> channel;
  register_test_commands(app.dispatcher());
#endif
  const bool background = started_in_background(argc, argv);
  register_autostart_commands(app.dispatcher());
  app.setup = [&]() -> std::expected<void, std::string> {
    // The log folder is made private before anything is written into it.
    const auto logs = runtime::log_folder();
    if (!logs) return std::unexpected(std::string("cannot locate the log folder"));
    if (auto done = runtime::protect_log_directory(*logs); !done) return done;
    if (auto done = runtime::open_log_files(*logs); !done) return done;
    // The second pass sets the log file just created to 0600; the first could reach only files
    // that already existed.
    if (auto done = runtime::protect_log_directory(*logs); !done) return done;
#if QUORVEL_TEST_CHANNEL
    channel = TestChannel::open_from_environment(app, gate);
#endif
    if (auto installed = tray::install(app); !installed) return installed;
    // Shown last, so a failure in any earlier step returns before the panel appears.
    if (!background) show_panel(app, std::nullopt);
    return {};
  };
  app.second_launch = [&app] { show_panel(app, std::nullopt); };
  app.set_exit_gate([&app, &gate](int) {
    ++gate.requests;
    // Until allowed is set, each request is refused and starts its own exit_request_task() on the
    // runtime.
    if (gate.allowed) return true;
    asio::co_spawn(app.runtime().executor(), app.exit_request_task(),
                   quorvel::rt::LogEscapedException{"exit request"});
    return false;
  });
  const int status = app.run(argc, argv);
#if QUORVEL_TEST_CHANNEL
  channel.reset();
#endif
  return status;
}

}  // namespace agent_tessel_desktop_lib
