/*
 * Carries the user's answers to a pairing to the daemon: approve, reject or cancel. Approving and
 * rejecting only pass the service check and forward the call. Cancelling also works on the session
 * held by the shell, under its lock, so that the held copy and the daemon's window end together.
 */
#include "agent_tessel_desktop_lib/commands/commands.hpp"

namespace agent_tessel_desktop_lib::commands {

Task<Result<>> approve_pairing(AppState& state, std::string request_id,
                               std::vector<std::string> permissions) {
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto approving = (*daemon)->approve_pairing(std::move(request_id), std::move(permissions));
  // The value of a successful approval is dropped; the page gets null.
  auto approved = co_await std::move(approving);
  if (!approved) co_return std::unexpected(approved.error());
  co_return Result<>{};
}

Task<Result<>> reject_pairing(AppState& state, std::string request_id) {
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto rejecting = (*daemon)->reject_pairing(std::move(request_id));
  co_return co_await std::move(rejecting);
}

Task<Result<>> cancel_pairing(AppState& state, std::optional<std::string> session_id) {
  // Held across the service check and the daemon's call: a pairing start waits for it.
  auto slot = co_await state.pair_session.lock.lock();
  if (!slot) co_return Result<>{};
  auto& held = state.pair_session.value;
  // An id from the caller wins over the held one. With "a" held, null cancels "a" and clears it,
  // while "b" cancels "b" and leaves "a" held.
  std::optional<std::string> target = session_id;
  if (!target && held) target = held->session_id;
  // Returns before the service check, so a cancel with no target succeeds even during shutdown.
  if (!target) co_return Result<>{};
  auto daemon = runtime::service(state);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto cancelling = (*daemon)->cancel_pairing(*target);
  auto cancelled = co_await std::move(cancelling);
  // A failed cancel leaves the session held, so a later cancel without an id can still find it.
  if (!cancelled) co_return cancelled;
  if (held && held->session_id == *target) held.reset();
  co_return Result<>{};
}

}  // namespace agent_tessel_desktop_lib::commands
