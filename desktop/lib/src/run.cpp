#include "agent_tessel_desktop_lib/run.hpp"

#include <string_view>

#include <spdlog/spdlog.h>

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/test_channel.hpp"

namespace agent_tessel_desktop_lib {

bool started_in_background(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::string_view(argv[i]) == config::background_argument) return true;
  }
  return false;
}

namespace {

// An exit request the gate held back: the panel comes up and asks the page to confirm.
quorvel::rt::Task<> exit_request(App& app) {
  show_panel(app, std::nullopt);
  if (auto sent = app.emit("confirm-exit", nullptr); !sent) {
    spdlog::warn("Exit request failed ({})", "native_error");
  }
  co_return;
}

}  // namespace

int run(int argc, char** argv) {
  App app;
  ExitGateState gate;
#if QUORVEL_TEST_CHANNEL
  std::unique_ptr<TestChannel> channel;
  register_test_commands(app.dispatcher());
#endif
  const bool background = started_in_background(argc, argv);
  app.setup = [&]() -> std::expected<void, std::string> {
#if QUORVEL_TEST_CHANNEL
    channel = TestChannel::open_from_environment(app, gate);
#endif
    if (!background) show_panel(app, std::nullopt);
    return {};
  };
  app.second_launch = [&app] { show_panel(app, std::nullopt); };
  app.set_exit_gate([&app, &gate](int) {
    ++gate.requests;
    if (gate.allowed) return true;
    asio::co_spawn(app.runtime().executor(), exit_request(app),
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
