/*
 * Connects the runtime's state to the application and stops what it runs when the process ends.
 * make_shell_state fills the services with callbacks into App, and spawn_exit_request starts an
 * unconfirmed shutdown for the tray or the system. stop_host_now and release_shell_state block the
 * calling thread until their coroutine ends or the limit passes, so they must not be called from a
 * thread the executor needs for that work.
 */
#include "agent_tessel_desktop_lib/shell_state.hpp"

#include <future>

#include <asio/use_future.hpp>

#include "agent_tessel_desktop_lib/app.hpp"
#include "agent_tessel_desktop_lib/panel.hpp"
#include "agent_tessel_desktop_lib/runtime/shutdown.hpp"
#include "agent_tessel_desktop_lib/test_channel.hpp"
#include "quorvel/log/log.hpp"

namespace agent_tessel_desktop_lib {

std::shared_ptr<runtime::AppState> make_shell_state(App& app) {
  runtime::ShellServices services;
  services.executor = app.runtime().executor();
  services.blocking_pool = &app.runtime().blocking_pool();
  services.reactors = &app.reactors();
  // The application owns the state and drops it before its runtime, window and loop go.
  services.emit = [&app](std::string_view name, const quorvel::json::Json& payload) {
    return app.emit(name, payload);
  };
  services.emit_answered = [&app](std::string_view name, const quorvel::json::Json& payload,
                                  runtime::EventAnswered answered) {
    app.emit_answered(name, payload, std::move(answered));
  };
  services.show_panel = [&app] { show_panel(app, std::nullopt); };
  services.exit_application = [&app](int code) { app.request_exit(code); };
#if QUORVEL_TEST_CHANNEL
  apply_test_services(services);
#endif
  return runtime::AppState::create(std::move(services));
}

// True means that the coroutine ended within the limit, which it also does early when the lock
// gives no slot or no server is there.
bool release_shell_state(runtime::AppState& state, std::chrono::milliseconds limit) {
  auto release = [](runtime::AppState& state) -> quorvel::rt::Task<> {
    auto listeners = state.stop_pair_listeners();
    co_await std::move(listeners);
    auto slot = co_await state.network.lock.lock();
    if (!slot || !state.network.value) co_return;
    auto server = std::move(*state.network.value);
    // Moving the server out does not empty the slot itself; the reset does, so that later holders
    // of the lock see no network. The lock stays held during the shutdown, since slot lives until
    // the coroutine ends.
    state.network.value.reset();
    auto stopping = agentd::network::NetworkServer::shutdown(std::move(server));
    co_await std::move(stopping);
  };
  auto done = asio::co_spawn(asio::make_strand(state.services().executor), release(state),
                             asio::use_future);
  const bool released = done.wait_for(limit) == std::future_status::ready;
  // Comes after the wait, so the listeners and the server first get their time to stop in order.
  state.cancel_tasks();
  return released;
}

bool stop_host_now(runtime::AppState& state, std::chrono::milliseconds limit) {
  auto done = asio::co_spawn(asio::make_strand(state.services().executor),
                             runtime::request_shutdown(state, runtime::ExitConfirmation::confirmed),
                             asio::use_future);
  // Running out of time ends only the wait; the shutdown is not cancelled by it.
  if (done.wait_for(limit) != std::future_status::ready) return false;
  // A request that returned without error is not enough: the exit must have been allowed as well.
  return done.get().has_value() && state.exit_allowed.load();
}

namespace {

// One exit request: asks the page to confirm (or returns at once while a shutdown runs).
quorvel::rt::Task<> exit_request(std::weak_ptr<runtime::AppState> weak, const char* target,
                                 const char* failure) {
  // The task is handed to the state itself, so it carries a weak pointer until it runs. The strong
  // one taken here keeps the state alive across the await.
  auto state = weak.lock();
  if (!state) co_return;
  auto requesting = runtime::request_shutdown(*state, runtime::ExitConfirmation::unconfirmed);
  auto requested = co_await std::move(requesting);
  if (!requested) quorvel::log::logger(target).warn("{} ({})", failure, requested.error().code);
}

}  // namespace

void spawn_exit_request(runtime::AppState& state, ExitSource source) {
  const bool tray = source == ExitSource::tray;
  // The texts are string literals because exit_request keeps bare pointers to them while it is
  // suspended.
  state.own_task(exit_request(state.weak_from_this(),
                              tray ? "agent_tessel_desktop_lib::tray" : "agent_tessel_desktop_lib",
                              tray ? "Exit failed" : "Exit request failed"),
                 tray ? "quit" : "exit request");
}

}  // namespace agent_tessel_desktop_lib
