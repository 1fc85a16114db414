/*
 * Holds the state changes of one pairing window. It takes no locks, so callers must hold theirs.
 * Expiring or cancelling acts on an open window only and drops the token hash.
 */
#include "agentd/daemon/pairing.hpp"

#include "agentd/types/words.hpp"

namespace agentd {

namespace words = types::pairing_state;

bool Pairing::is_open() const {
  return words::is_open(state.state);
}

// The deadline itself counts as over: with it at 120 s, 119 s returns false and 120 s expires the
// window.
bool Pairing::expire(quorvel::rt::Clock::time_point now) {
  if (!deadline || now < *deadline || !is_open()) return false;
  state.state = words::expired;
  if (state.request) state.request->state = words::expired;
  token_hash.reset();
  return true;
}

// Replaces the whole state, including any earlier request, without checking is_open(); the caller
// does that first.
void Pairing::open(std::string session_id, std::string expires_at, Digest hash,
                   quorvel::rt::Clock::time_point ends) {
  state = types::PairingState{std::move(session_id), std::move(expires_at), std::nullopt,
                              std::string(words::waiting)};
  token_hash = hash;
  deadline = ends;
}

bool Pairing::cancel() {
  if (!is_open()) return false;
  state.state = words::cancelled;
  if (state.request) state.request->state = words::cancelled;
  token_hash.reset();
  return true;
}

types::PairRequest* Pairing::pending_request(const std::string& request_id) {
  auto& request = state.request;
  if (!request || request->request_id != request_id || request->state != words::pending)
    return nullptr;
  return &*request;
}

types::PairRequest* Pairing::pending_after_expiry(const std::string& request_id,
                                                  quorvel::rt::Clock::time_point now) {
  // Must come first: it turns an overdue request from pending to expired, so the lookup refuses
  // it.
  expire(now);
  return pending_request(request_id);
}

}  // namespace agentd
