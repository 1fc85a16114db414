/*
 * Ties the runtime, the command dispatcher, the shell and the panel window together and fixes the
 * order in which they start and end. Page messages pass an origin check and then reach the
 * dispatcher. Events go the other way through emit(), which blocks a caller off the UI thread
 * until the page answers. Once the shell's loop returns, run() answers the emits still waiting
 * before it drops the tray and the window.
 */
#include "agent_tessel_desktop_lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/page_policy.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "quorvel/shell/ui_thread.hpp"

namespace agent_tessel_desktop_lib {

// One emit a runtime thread waits for; answered once, by the page or by the loop's end,
// whichever comes first (the page's late answer is then dropped).
struct App::PendingEmit {
  std::mutex mutex;
  bool answered = false;
  std::promise<std::expected<void, std::string>> promise;
  void finish(std::expected<void, std::string> result) {
    std::lock_guard lock(mutex);
    // The page's answer and close_emits() may both get here, and set_value() on a promise that
    // already has its value would throw.
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

// The dispatcher takes its executor from runtime_, so runtime_ must be declared before dispatcher_
// in the class.
App::App()
    : runtime_(std::make_unique<quorvel::rt::Runtime>()),
      dispatcher_(std::make_unique<bridge::Dispatcher>(
          runtime_->executor(), [](std::move_only_function<void()> work) {
            quorvel::shell::post_to_ui(std::move(work));
          })) {}

App::~App() {
  // The window, the dispatcher and the state reach the runtime; they go first.
  main_window_.reset();
  dispatcher_.reset();
  state_.reset();
  runtime_.reset();
}

// Null for every other label, and for the main one before build_window() and after the window is
// dropped, so callers must check.
quorvel::shell::WebWindow* App::window(std::string_view label) {
  return label == config::main_window ? main_window_.get() : nullptr;
}

void App::build_window() {
  main_window_ = std::make_unique<quorvel::shell::WebWindow>(
      context_.window,
      [files = context_.page_files](std::string_view path) { return serve_page(*files, path); },
      std::string(config::message_handler),
      [this](std::string text, std::string page_uri, quorvel::shell::MessageReply reply) {
        // A message from a page that is not the panel's is answered here with an error and never
        // reaches the dispatcher.
        if (!is_panel_page(page_uri)) {
          return reply(bridge::framework_reply(bridge::foreign_origin()));
        }
        dispatcher_->dispatch(text, bridge::Caller{std::string(config::main_window)},
                              std::move(reply));
      });
}

std::expected<void, std::string> App::emit(std::string_view name,
                                           const quorvel::json::Json& payload) {
  auto text = quorvel::json::dump_compact(payload);
  // The UI thread cannot wait for the page, because its own loop has to deliver the answer.
  // Success here means only that the event was handed to the window.
  if (quorvel::shell::on_ui_thread()) {
    auto* panel = window(config::main_window);
    if (!panel || !panel->loaded()) return std::unexpected(std::string("the page has not loaded"));
    panel->emit(std::string(name), std::move(text), [](auto) {});
    return {};
  }
  auto pending = std::make_shared<PendingEmit>();
  auto future = pending->promise.get_future();
  {
    // The closed check and the insertion share one lock: an emit is either in the list when
    // close_emits() collects it or refused here, so none is left waiting.
    std::lock_guard lock(emits_mutex_);
    if (emits_closed_) return std::unexpected(std::string("the application is ending"));
    std::erase_if(pending_emits_, [](const auto& weak) { return weak.expired(); });
    pending_emits_.push_back(pending);
  }
  quorvel::shell::post_to_ui([this, pending, name = std::string(name), text = std::move(text)] {
    auto* panel = window(config::main_window);
    if (!panel) return pending->finish(std::unexpected(std::string("there is no panel window")));
    panel->emit(name, text, [pending](std::expected<void, std::string> done) {
      pending->finish(std::move(done));
    });
  });
  // There is no time limit: the page's answer, a missing window or close_emits() ends the wait.
  return future.get();
}

void App::close_emits() {
  std::vector<std::shared_ptr<PendingEmit>> waiting;
  {
    std::lock_guard lock(emits_mutex_);
    emits_closed_ = true;
    // The list holds weak pointers, so emits that are already over and released are skipped.
    for (auto& weak : pending_emits_) {
      if (auto pending = weak.lock()) waiting.push_back(std::move(pending));
    }
    pending_emits_.clear();
  }
  for (auto& pending : waiting)
    pending->finish(std::unexpected(std::string("the application is ending")));
}

bool App::stop_runtime(std::chrono::milliseconds drain_limit,
                       std::chrono::milliseconds blocking_limit) {
  // The registrations keep the state alive; the state's last tasks end on the runtime.
  dispatcher_.reset();
  state_.reset();
  (void)runtime_->drain(drain_limit);
  // The drain's result is discarded; the caller learns only what stop_within() reports.
  return runtime_->stop_within(blocking_limit);
}

bool App::has_session_bus() const {
  return shell_ && shell_->has_session_bus();
}

void App::request_exit(int code) {
  quorvel::shell::post_to_ui([this, code] { shell_->request_exit(code); });
}

int App::run(int argc, char** argv, AppContext context) {
  arguments_.assign(argv, argv + argc);
  context_ = std::move(context);
  quorvel::shell::ApplicationHooks hooks;
  hooks.setup = [this]() -> std::expected<void, std::string> {
    setup_ran_ = true;
    // The window is built before the caller's setup runs, so that setup can already show it.
    build_window();
    return setup ? setup() : std::expected<void, std::string>{};
  };
  hooks.second_launch = [this] {
    if (second_launch) second_launch();
  };
  // Without a gate, an exit request is answered true.
  hooks.exit_requested = [this](int code) { return !exit_gate_ || exit_gate_(code); };
  shell_ = std::make_unique<quorvel::shell::Application>(std::string(config::identifier),
                                                         std::move(hooks));
  auto built = shell_->build();
  if (!built) {
    std::fprintf(stderr, "Could not initialize the desktop shell: %s\n", built.error().c_str());
    return fatal_exit_status;
  }
  if (*built == quorvel::shell::LaunchRole::handed_over) return 0;
  const int status = shell_->run(argv[0]);
  // A runtime thread waiting for the page must not wait for a loop that has ended.
  close_emits();
  tray_.reset();
  main_window_.reset();
  return status;
}

}  // namespace agent_tessel_desktop_lib
