#include "agent_tessel_desktop_lib/runtime/snapshot_forwarder.hpp"

#include "agentd/types/words.hpp"

namespace agent_tessel_desktop_lib::runtime {

namespace {

// Forgets the held session when `pairing` shows that very session ended.
quorvel::rt::Task<> forget_ended_session(AppState& state,
                                         const agentd::types::PairingState& pairing) {
  if (!agentd::types::pairing_state::has_ended(pairing.state) || !pairing.session_id) co_return;
  auto guard = co_await state.pair_session.lock.lock();
  if (!guard) co_return;
  auto& held = state.pair_session.value;
  if (held && held->session_id == *pairing.session_id) held.reset();
}

}  // namespace

quorvel::rt::Task<> forward_snapshots(std::weak_ptr<AppState> weak_state,
                                      std::shared_ptr<agentd::Daemon> daemon,
                                      agentd::EventReceiver receiver) {
  // Cancelled by the state's end: a wait then completes with an error value instead of
  // throwing, and the loop asks before going on.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto received = co_await receiver.receive();
    if (received.kind == agentd::ReceivedEvent::Kind::closed) co_return;
    // An event or a lag notice alike: one snapshot covers whatever happened.
    auto taking = daemon->snapshot();
    auto snapshot = co_await std::move(taking);
    if (co_await quorvel::rt::cancelled()) co_return;
    if (!snapshot) continue;
    auto state = weak_state.lock();
    if (!state) co_return;
    auto forgetting = forget_ended_session(*state, snapshot->pairing);
    co_await std::move(forgetting);
    (void)state->emit("tessel-snapshot", agentd::types::to_json_value(*snapshot));
  }
}

}  // namespace agent_tessel_desktop_lib::runtime
