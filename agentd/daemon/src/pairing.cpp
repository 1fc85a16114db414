/*
 * Takes a pairing from invitation to decision. start_pairing() opens a window and hands out a
 * one-time token, submit_pair() trades the token for a pending request, and approving, rejecting
 * or cancelling ends it. They all work on one PairingSlot, taking its lock before the hub's state
 * lock, and approval takes ops_lock_ before both. An overdue window is closed by a watchdog task
 * or by whichever call applies the deadline first.
 */
#include <sodium.h>

#include <algorithm>

#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/store/store.hpp"
#include "agentd/types/time_text.hpp"
#include "agentd/types/uuid.hpp"
#include "agentd/types/validate.hpp"
#include "agentd/types/words.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using quorvel::json::Json;

// One length for the enforced deadline, the expiry text and the watchdog's sleep, so the three
// agree.
constexpr auto kPairingWindow = 120s;
namespace words = types::pairing_state;
namespace permission = types::permission;

using Digest = Pairing::Digest;
// sha256() lets libsodium write into the array without passing its size, so a shorter Digest would
// be overrun.
static_assert(std::tuple_size_v<Digest> == crypto_hash_sha256_BYTES);

Digest sha256(std::string_view text) {
  Digest digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return digest;
}

// 32 random bytes become 64 hex digits; the 65th place is for the NUL that sodium_bin2hex adds.
// submit_pair() relies on the length of 64.
std::string new_token(quorvel::rt::RandomSource& random) {
  std::array<std::uint8_t, 32> bytes;
  random.fill(bytes);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(hex, 64);
}

// The invitation base: compact JSON with its keys in sorted order.
std::string invitation_text(const std::string& device_name, const std::string& endpoint_id,
                            const std::string& expires_at, const std::string& session_id,
                            const std::string& token) {
  Json payload = Json::object();
  payload["device_name"] = device_name;
  payload["endpoint_id"] = endpoint_id;
  payload["expires_at"] = expires_at;
  payload["session_id"] = session_id;
  payload["token"] = token;
  payload["version"] = 1;
  return quorvel::json::dump_compact(payload);
}

// Expires the window `session_id` once its time is up, unless a later window or a
// decision came first. Holds shared handles only.
quorvel::rt::Task<> expire_pairing_window(std::shared_ptr<PairingSlot> slot,
                                          std::shared_ptr<EventHub> hub, quorvel::rt::Clock* clock,
                                          std::string session_id) {
  // By default asio throws from the next co_await of a cancelled coroutine. Turned off, so that a
  // cancelled watchdog leaves through the checks below.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await clock->sleep_for(kPairingWindow);
  const bool aborted = co_await quorvel::rt::cancelled();
  if (aborted) co_return;
  auto guard = co_await slot->lock.lock();
  if (!guard) co_return;
  std::lock_guard state_lock(hub->state_lock());
  auto& pairing = slot->pairing;
  if (pairing.state.session_id == session_id && pairing.expire(clock->now())) {
    hub->emit("pairing-progress", types::to_json_value(pairing.state));
  }
}

}  // namespace

quorvel::rt::Task<types::Result<types::PairSession>> Daemon::start_pairing() {
  if (is_stopping()) co_return std::unexpected(errors::shutting_down());
  // Copied out in its own block, so the mutex is not held while the coroutine waits for the
  // pairing lock.
  std::optional<std::string> endpoint_id;
  {
    std::lock_guard lock(network_mutex_);
    endpoint_id = network_.endpoint_id;
  }
  if (!endpoint_id) co_return std::unexpected(errors::endpoint_unavailable());

  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  types::PairSession session;
  {
    std::lock_guard state_lock(hub_->state_lock());
    // Asked again because shutdown() may have run during the wait. It sets the flag under this
    // same state lock, so no window can open after it.
    if (is_stopping()) co_return std::unexpected(errors::shutting_down());
    auto& pairing = pairing_->pairing;
    // An overdue window is closed first; otherwise it would block a new one until the watchdog had
    // run.
    pairing.expire(clock().now());
    if (pairing.is_open()) co_return std::unexpected(errors::pairing_window_active());
    // The host's name is read before the window changes, so a failed read leaves
    // no half-open window behind to block later starts.
    auto settings = store_->settings();
    if (!settings) co_return std::unexpected(settings.error());

    session.session_id = types::new_uuid_v4(random());
    session.endpoint_id = *endpoint_id;
    session.token = new_token(random());
    // Text for the other side. The deadline that expire() tests comes from now(), not from this
    // wall clock time.
    session.expires_at = types::system_time_text(
        clock().wall_now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(kPairingWindow));
    // The record keeps only the token's hash; the token itself leaves with the session returned to
    // the caller.
    pairing.open(session.session_id, session.expires_at, sha256(session.token),
                 clock().now() + kPairingWindow);
    session.qr_payload = invitation_text(settings->device_name, session.endpoint_id,
                                         session.expires_at, session.session_id, session.token);
    hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  }
  pairing_guard->unlock();
  spawn_pairing_watchdog(session.session_id);
  co_return session;
}

// Must run after open() has fixed the deadline. With the deadline at t + 120 s and the sleep begun
// at t + 1 ms, the watchdog wakes past the deadline, so expire() does not turn it down as too
// early. The new task takes the place of the previous window's watchdog.
void Daemon::spawn_pairing_watchdog(std::string session_id) {
  quorvel::rt::ScopedTask watchdog(
      asio::make_strand(runtime_.executor),
      expire_pairing_window(pairing_, hub_, runtime_.clock, std::move(session_id)),
      "pairing watchdog");
  std::lock_guard lock(watchdog_mutex_);
  pairing_watchdog_ = std::move(watchdog);
}

quorvel::rt::Task<types::Result<types::PairRequest>> Daemon::submit_pair(std::string token,
                                                                         std::string device_id,
                                                                         std::string name) {
  if (auto valid = types::validate_id(device_id); !valid) co_return std::unexpected(valid.error());
  if (auto valid = types::validate_name(name); !valid) co_return std::unexpected(valid.error());

  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  pairing.expire(clock().now());
  // Every check runs whatever the others found, and the digests are compared in
  // constant time, so the answer says nothing about which check failed.
  const auto presented = sha256(token);
  const bool right_length = token.size() == 64;
  const bool digest_matches =
      pairing.token_hash &&
      sodium_memcmp(presented.data(), pairing.token_hash->data(), presented.size()) == 0;
  if (!right_length || !digest_matches || pairing.state.state != words::waiting) {
    co_return std::unexpected(errors::invitation_invalid());
  }
  // The token works once: with its hash gone, a second submission has nothing to match. A failed
  // attempt returns above and leaves the invitation usable.
  pairing.token_hash.reset();
  // Offers every permission; approve_pairing() narrows the list. The deadline is not renewed: a
  // request made 110 s into the window gets no fresh 120 s.
  types::PairRequest request{types::new_uuid_v4(random()),
                             pairing.state.session_id.value_or(""),
                             std::move(device_id),
                             std::move(name),
                             {permission::all.begin(), permission::all.end()},
                             pairing.state.expires_at.value_or(""),
                             std::string(words::pending)};
  pairing.state.state = words::pending;
  // Stored as a copy. Later decisions change the record's request, not the one returned here.
  pairing.state.request = request;
  hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  co_return request;
}

quorvel::rt::Task<types::PairingState> Daemon::pairing_state() {
  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return types::PairingState{};  // the caller is gone
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  // A read that can change the record. expire() returns true only for the call that closes the
  // window, so polling does not repeat the event.
  if (pairing.expire(clock().now())) {
    hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  }
  co_return pairing.state;
}

quorvel::rt::Task<types::Result<types::PairedDevice>> Daemon::approve_pairing(
    std::string request_id, std::vector<std::string> permissions) {
  // Taken before the pairing lock, as in shutdown(); the opposite order could deadlock the two. It
  // also keeps a grant from overlapping revoke_device().
  auto ops_guard = co_await ops_lock_.lock();
  if (!ops_guard) co_return std::unexpected(errors::operation_cancelled());
  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  // Points into the shared record. It stays valid to the end because both locks are held and
  // nothing here replaces the state.
  auto* request = pairing.pending_after_expiry(request_id, clock().now());
  if (!request) co_return std::unexpected(errors::request_not_pending());
  // holds() does a binary search, which needs sorted input. Duplicates go too: {b, a, b} becomes
  // {a, b}.
  std::sort(permissions.begin(), permissions.end());
  permissions.erase(std::unique(permissions.begin(), permissions.end()), permissions.end());
  const auto offered = [&](const std::string& word) {
    return std::find(request->permissions.begin(), request->permissions.end(), word) !=
           request->permissions.end();
  };
  const auto holds = [&](std::string_view word) {
    return std::binary_search(permissions.begin(), permissions.end(), word);
  };
  // A grant must include `view` and may name nothing outside the offer. A refused choice leaves
  // the request pending, so another can be tried.
  if (permissions.empty() || !holds(permission::view) ||
      !std::all_of(permissions.begin(), permissions.end(), offered)) {
    co_return std::unexpected(errors::permissions_not_offered());
  }
  // Both or neither: view with task alone is refused, while view alone or view with task and
  // approval passes.
  if (holds(permission::task) != holds(permission::approval))
    co_return std::unexpected(errors::task_without_approval());

  // Written to the store before the record changes, so a failed grant leaves the request pending.
  auto device = store_->grant(request->device_id, request->name, permissions);
  if (!device) co_return std::unexpected(device.error());
  pairing.state.state = words::approved;
  request->state = words::approved;
  // From here on the request tells the device what it was granted, not what it offered.
  request->permissions = device->permissions;
  hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  Json payload = Json::object();
  payload["device_id"] = device->device_id;
  hub_->emit("device-changed", std::move(payload));
  co_return std::move(*device);
}

quorvel::rt::Task<types::Result<>> Daemon::reject_pairing(std::string request_id) {
  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  auto* request = pairing.pending_after_expiry(request_id, clock().now());
  // An unknown, already decided or just expired request gets the same error.
  if (!request) co_return std::unexpected(errors::request_not_pending());
  request->state = words::rejected;
  pairing.state.state = words::rejected;
  pairing.token_hash.reset();
  hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  co_return types::Result<>{};
}

quorvel::rt::Task<types::Result<>> Daemon::cancel_pairing(std::string session_id) {
  auto pairing_guard = co_await pairing_->lock.lock();
  if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
  std::lock_guard state_lock(hub_->state_lock());
  auto& pairing = pairing_->pairing;
  // Goes by session, not by request, so a window still waiting for a device can be cancelled. A
  // late cancel for an older session cannot close the current window.
  if (pairing.state.session_id != session_id)
    co_return std::unexpected(errors::session_not_current());
  // The window was closed already: the call succeeds without an event, so repeating it does no
  // harm.
  if (!pairing.cancel()) co_return types::Result<>{};
  hub_->emit("pairing-progress", types::to_json_value(pairing.state));
  co_return types::Result<>{};
}

}  // namespace agentd
