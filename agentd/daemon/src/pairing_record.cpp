#include "agentd/daemon/pairing.hpp"

namespace agentd {

bool Pairing::expire(quorvel::rt::Clock::time_point now) {
  if (!deadline || now < *deadline) return false;
  if (state.state != "waiting" && state.state != "pending") return false;
  state.state = "expired";
  if (state.request) state.request->state = "expired";
  token_hash.reset();
  return true;
}

}  // namespace agentd
