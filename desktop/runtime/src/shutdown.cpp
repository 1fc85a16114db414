#include "agent_tessel_desktop_lib/runtime/shutdown.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "agent_tessel_desktop_lib/runtime/log.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using agentd::types::Result;
using quorvel::rt::Task;

// Takes the running peer service out of its slot and stops it; once the limit (counted
// from holding the slot) runs out, the unfinished stop is dropped with the server, which
// aborts its accept loop. Its outcome is not examined.
Task<> stop_network(AppState& state) {
  auto slot = co_await state.network.lock.lock();
  if (!slot || !state.network.value) co_return;
  auto server = std::move(*state.network.value);
  state.network.value.reset();
  auto stopping =
      quorvel::rt::with_timeout(*state.services().clock, state.services().network_stop_limit,
                                agentd::network::NetworkServer::shutdown(std::move(server)));
  (void)co_await std::move(stopping);
}

using PageAnswer = std::expected<void, std::string>;
using AnswerChannel = asio::experimental::concurrent_channel<void(asio::error_code, PageAnswer)>;

Task<PageAnswer> receive(std::shared_ptr<AnswerChannel> channel) {
  auto [error, answer] =
      co_await channel->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(std::string("the page's answer was lost"));
  co_return std::move(answer);
}

// Asks the page to confirm the exit and waits, within the limit, for the page to take the
// question: a page that hangs is, for the exit, a page that is not there.
Task<PageAnswer> ask_page_to_confirm(AppState& state) {
  const auto& services = state.services();
  if (!services.emit_answered) co_return state.emit("confirm-exit", nullptr);
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<AnswerChannel>(executor, 1);
  services.emit_answered("confirm-exit", nullptr, [channel](PageAnswer answer) {
    (void)channel->try_send(asio::error_code{}, std::move(answer));
  });
  auto waiting = quorvel::rt::with_timeout(*services.clock, services.confirmation_answer_limit,
                                           receive(channel));
  auto answer = co_await std::move(waiting);
  if (!answer) {
    co_return std::unexpected(fmt::format("the page did not answer within {} ms",
                                          services.confirmation_answer_limit.count()));
  }
  co_return std::move(*answer);
}

}  // namespace

Task<Result<>> request_shutdown(AppState& state, ExitConfirmation confirmation) {
  if (state.shutdown_started.load()) co_return Result<>{};
  if (confirmation == ExitConfirmation::unconfirmed) {
    if (state.services().show_panel) state.services().show_panel();
    auto asking = ask_page_to_confirm(state);
    auto asked = co_await std::move(asking);
    if (asked) co_return Result<>{};
    // Nobody can confirm (no page has loaded, its web process ended and the page has not
    // loaded again, or it hangs): refusing would leave only SIGKILL, which leaves the agents
    // running.
    log().warn("No page to confirm the exit ({}); stopping the host", asked.error());
  }

  std::shared_ptr<agentd::Daemon> daemon;
  {
    auto lifecycle = co_await state.lifecycle.lock();
    // Only a cancelled request fails to take it; nothing has changed.
    if (!lifecycle) co_return Result<>{};
    if (state.shutdown_started.exchange(true)) co_return Result<>{};
    state.shutting_down.store(true);
    daemon = state.daemon();
  }

  if (daemon) {
    auto stopping = daemon->shutdown();
    auto stopped = co_await std::move(stopping);
    daemon.reset();
    if (!stopped) {
      // Abandoned: the peer service keeps running and a new confirmation starts over.
      state.shutdown_started.store(false);
      co_return std::unexpected(stopped.error());
    }
  }

  auto network = stop_network(state);
  co_await std::move(network);

  state.exit_allowed.store(true);
  log().info("Owned host stopped");
  if (state.services().exit_application) state.services().exit_application(0);
  co_return Result<>{};
}

}  // namespace agent_tessel_desktop_lib::runtime
