/*
 * Ties the runtime, the command dispatcher, the panel window and the shell application together
 * for one run. Messages from the page pass an origin check and go to the dispatcher; events travel
 * the other way through emit() and emit_answered(), which post to the user-interface thread. Two
 * flags set by window and loop events decide whether an event is accepted at all. run() stores the
 * context before the shell is built, because the setup hook builds the window from it.
 */
#include "agent_tessel_desktop_lib/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/page_policy.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/shell/ui_thread.hpp"

namespace agent_tessel_desktop_lib {

// The reactors and the dispatcher both take the runtime's executor, so runtime_ has to be declared
// before them: members are initialised in declaration order. hardware_concurrency() may answer 0,
// which std::max turns into one.
App::App()
    : runtime_(std::make_unique<quorvel::rt::Runtime>()),
      reactors_(std::make_unique<quorvel::rt::Reactors>(
          std::max(1u, std::thread::hardware_concurrency()), runtime_->executor())),
      dispatcher_(std::make_unique<bridge::Dispatcher>(
          runtime_->executor(), [](std::move_only_function<void()> work) {
            quorvel::shell::post_to_ui(std::move(work));
          })) {}

App::~App() {
  // The window, the dispatcher and the state reach the runtime; they go first.
  main_window_.reset();
  dispatcher_.reset();
  state_.reset();
  // The reactors were built on the runtime's executor, so they end before it. After stop_runtime()
  // the dispatcher and the state are already empty, and resetting them again does nothing.
  reactors_.reset();
  runtime_.reset();
}

// Null for any label but the main one, and also before build_window() and after run() has released
// the window, so callers check the result.
quorvel::shell::WebWindow* App::window(std::string_view label) {
  return label == config::main_window ? main_window_.get() : nullptr;
}

void App::build_window() {
  main_window_ = std::make_unique<quorvel::shell::WebWindow>(
      context_.window,
      [files = context_.page_files](std::string_view path) { return serve_page(*files, path); },
      std::string(config::message_handler),
      [this](std::string text, std::string page_uri, quorvel::shell::MessageReply reply) {
        // Checked for each message, because the window can hold another page by then; a foreign
        // page gets an error reply and its text never reaches the dispatcher.
        if (!is_panel_page(page_uri)) {
          return reply(bridge::framework_reply(bridge::foreign_origin()));
        }
        dispatcher_->dispatch(text, bridge::Caller{std::string(config::main_window)},
                              std::move(reply));
      });
  main_window_->watch_page([this](quorvel::shell::PageEvent event, std::string_view reason) {
    // Any event other than loaded clears the flag, so events are refused from a crash or a hang
    // until the page has loaded again.
    page_ready_.store(event == quorvel::shell::PageEvent::loaded);
    if (event == quorvel::shell::PageEvent::process_ended) {
      quorvel::log::logger("agent_tessel_desktop_lib")
          .warn("The panel's web process ended ({}); loading the page again", reason);
    }
    if (event == quorvel::shell::PageEvent::unresponsive) {
      quorvel::log::logger("agent_tessel_desktop_lib")
          .warn("The panel's page does not answer ({}); ending it and loading it again", reason);
    }
  });
}

std::expected<void, std::string> App::emit(std::string_view name,
                                           const quorvel::json::Json& payload) {
  // Success means only that the event was posted: the page can still go away before the work runs,
  // and its outcome is dropped there.
  if (loop_ended_.load()) return std::unexpected(std::string("the application is ending"));
  if (!page_ready_.load()) return std::unexpected(std::string("the page has not loaded"));
  // Work posted after the loop ended is never run; the window outlives the loop's turns.
  quorvel::shell::post_to_ui(
      [this, name = std::string(name), text = quorvel::json::dump_compact(payload)]() mutable {
        if (auto* panel = window(config::main_window)) {
          panel->emit(std::move(name), std::move(text), [](auto) {});
        }
      });
  return {};
}

// Unlike emit(), the outcome goes to `answered`. The two early refusals call it on the caller's
// own thread before returning; otherwise it is handed on from the user-interface thread.
void App::emit_answered(std::string_view name, const quorvel::json::Json& payload,
                        quorvel::shell::WebWindow::Done answered) {
  if (loop_ended_.load())
    return answered(std::unexpected(std::string("the application is ending")));
  if (!page_ready_.load()) return answered(std::unexpected(std::string("the page has not loaded")));
  // The payload is turned into text here, on the calling thread, since the reference need not
  // outlive this call.
  quorvel::shell::post_to_ui([this, name = std::string(name),
                              text = quorvel::json::dump_compact(payload),
                              answered = std::move(answered)]() mutable {
    auto* panel = window(config::main_window);
    if (!panel) return answered(std::unexpected(std::string("the page has not loaded")));
    panel->emit(std::move(name), std::move(text), std::move(answered));
  });
}

// The drain limit applies to the reactors and to the runtime separately: with 2 s and 1 s the
// limits add up to 5 s. Both drain results are ignored; only the final stop decides the return
// value.
bool App::stop_runtime(std::chrono::milliseconds drain_limit,
                       std::chrono::milliseconds blocking_limit) {
  // The registrations keep the state alive; the state's last tasks end on the runtime.
  dispatcher_.reset();
  state_.reset();
  (void)reactors_->drain_until(std::chrono::steady_clock::now() + drain_limit);
  (void)runtime_->drain(drain_limit);
  return runtime_->stop_within(blocking_limit);
}

bool App::has_session_bus() const {
  return shell_ && shell_->has_session_bus();
}

void App::request_exit(int code) {
  // shell_ is used without a check, so run() must have created it before this work runs.
  quorvel::shell::post_to_ui([this, code] { shell_->request_exit(code); });
}

int App::run(int argc, char** argv, AppContext context) {
  arguments_.assign(argv, argv + argc);
  context_ = std::move(context);
  quorvel::shell::ApplicationHooks hooks;
  hooks.setup = [this]() -> std::expected<void, std::string> {
    setup_ran_ = true;
    // The window comes before the caller's setup, which can therefore already reach it through
    // window().
    build_window();
    return setup ? setup() : std::expected<void, std::string>{};
  };
  hooks.second_launch = [this] {
    if (second_launch) second_launch();
  };
  // Without a gate each exit request is granted.
  hooks.exit_requested = [this](int code) { return !exit_gate_ || exit_gate_(code); };
  hooks.session_bus_lost = [](const std::string& reason) {
    quorvel::log::logger("agent_tessel_desktop_lib")
        .warn(
            "The session bus connection ended ({}); the tray icon is gone, and the host "
            "keeps serving the devices until the exit is confirmed in the panel",
            reason);
  };
  hooks.display_lost = [this] {
    // Set before the callback, so events sent from it are refused instead of posted to a loop that
    // no longer turns.
    loop_ended_.store(true);
    if (display_lost) display_lost();
  };
  shell_ = std::make_unique<quorvel::shell::Application>(std::string(config::identifier),
                                                         std::move(hooks));
  auto built = shell_->build();
  if (!built) {
    std::fprintf(stderr, "Could not initialize the desktop shell: %s\n", built.error().c_str());
    return fatal_exit_status;
  }
  if (*built == quorvel::shell::LaunchRole::handed_over) return 0;
  const int status = shell_->run(argv[0]);
  // The flag goes up before the window is released, so later emit calls fail early instead of
  // posting work that would never run.
  loop_ended_.store(true);
  tray_.reset();
  main_window_.reset();
  return status;
}

}  // namespace agent_tessel_desktop_lib
