/*
 * Starts and stops agent processes for devices, shuts the host down and revokes devices. A start
 * or stop looks for an earlier result under its operation id, reserves the id, acts, and records
 * the outcome, so a repeated call gets the recorded process instead of a second action. ops_lock_
 * keeps these changes from overlapping; a start probes its agent before taking it. Where locks
 * nest, ops_lock_ comes first, then the refresh or pairing lock, and the state lock last.
 */
#include <sys/stat.h>

#include "agent_adapters/probe.hpp"
#include "agentd/daemon/daemon.hpp"
#include "agentd/daemon/errors.hpp"
#include "agentd/process/process_manager.hpp"
#include "agentd/store/fingerprint.hpp"
#include "agentd/store/store.hpp"
#include "agentd/types/validate.hpp"
#include "agentd/types/words.hpp"

namespace agentd {
namespace {

// A relative path would depend on the daemon's own working directory. stat() follows links, so a
// link to a directory passes; a missing path or a plain file does not.
bool is_existing_absolute_directory(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  // The system calls would see only the part before a NUL byte: another folder.
  if (path.find('\0') != std::string::npos) return false;
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

quorvel::rt::Task<types::Result<types::ProcessInfo>> Daemon::start_process(std::string device_id,
                                                                           std::string operation_id,
                                                                           std::string agent_id,
                                                                           std::string cwd) {
  if (auto valid = types::validate_id(operation_id); !valid)
    co_return std::unexpected(valid.error());
  if (auto allowed = authorize(device_id, {types::permission::session}); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  const auto fingerprint = store::start_fingerprint(agent_id, cwd);
  auto existing = store_->existing_operation(device_id, operation_id, fingerprint);
  if (!existing) co_return std::unexpected(existing.error());
  // Answered before the folder and agent are checked, so a repeated start still gets its result
  // after the folder was deleted.
  if (*existing) co_return current_or_lost(std::move(**existing));
  if (!is_existing_absolute_directory(cwd))
    co_return std::unexpected(errors::bad_working_directory());

  std::optional<agent_adapters::AdapterSpec> spec;
  {
    std::lock_guard lock(specs_mutex_);
    for (const auto& candidate : specs_) {
      if (candidate.id == agent_id) {
        // Copied, because list_agents() may replace specs_ while the probe below is awaited.
        spec = candidate;
        break;
      }
    }
  }
  if (!spec) co_return std::unexpected(errors::unknown_agent());

  {
    // Shared with list_agents(), so their probes do not overlap. The block must end before
    // ops_lock_ is requested: shutdown() waits for this lock while holding ops_lock_, and holding
    // it here would deadlock both.
    auto refresh_guard = co_await refresh_lock_.lock();
    if (!refresh_guard) co_return std::unexpected(errors::operation_cancelled());
    if (is_stopping()) co_return std::unexpected(errors::shutting_down());
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    const agent_adapters::ProbeOptions options{runtime_.environment};
    const auto probed = co_await agent_adapters::probe(*spec, options);
    // A dropped start must not go on to spawn once its re-probe has returned.
    const bool abandoned = co_await quorvel::rt::cancelled();
    if (abandoned) co_return std::unexpected(errors::operation_cancelled());
    if (probed.validation != "verified") co_return std::unexpected(errors::agent_unverified());
  }

  auto ops_guard = co_await ops_lock_.lock();
  if (!ops_guard) co_return std::unexpected(errors::operation_cancelled());
  // Asked again because the device may have been revoked during the probe. revoke_device() needs
  // ops_lock_, so it cannot come between this check and the start.
  if (auto allowed = authorize(device_id, {types::permission::session}); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  if (is_stopping()) co_return std::unexpected(errors::shutting_down());
  // Catches a twin call: two starts with one id can both find nothing above and both probe. The
  // first to get ops_lock_ starts the process, and the second receives its record here.
  auto reserved = store_->reserve(device_id, operation_id, fingerprint);
  if (!reserved) co_return std::unexpected(reserved.error());
  if (*reserved) co_return current_or_lost(std::move(**reserved));

  auto started = processes_->start(*spec, device_id, cwd);
  if (!started) co_return std::unexpected(started.error());
  if (!store_->finish(device_id, operation_id, *started)) {
    co_return std::unexpected(errors::start_not_recorded());
  }
  co_return std::move(*started);
}

quorvel::rt::Task<types::Result<types::ProcessInfo>> Daemon::stop_process(std::string device_id,
                                                                          std::string operation_id,
                                                                          std::string process_id,
                                                                          std::string generation) {
  if (auto valid = types::validate_id(operation_id); !valid)
    co_return std::unexpected(valid.error());
  // Taken before the first lookup, unlike in start_process(), which has a slow probe to finish
  // first. One permission check is therefore enough here.
  auto ops_guard = co_await ops_lock_.lock();
  if (!ops_guard) co_return std::unexpected(errors::operation_cancelled());
  if (auto allowed = authorize(device_id, {types::permission::session}); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  const auto fingerprint = store::stop_fingerprint(generation, process_id);
  // A replayed result is shown only to the device it belongs to.
  auto replay = [&](types::ProcessInfo recorded) -> types::Result<types::ProcessInfo> {
    auto owned = check_process_owner(device_id, std::move(recorded));
    if (!owned) return owned;
    return current_or_lost(std::move(*owned));
  };
  auto existing = store_->existing_operation(device_id, operation_id, fingerprint);
  if (!existing) co_return std::unexpected(existing.error());
  if (*existing) co_return replay(std::move(**existing));

  // Done before reserve(), so a process that is unknown or owned by another device leaves no
  // reservation under this operation id.
  auto record = owned_process(device_id, process_id, generation);
  if (!record) co_return std::unexpected(record.error());
  if (record->state == types::process_state::lost)
    co_return std::unexpected(errors::process_lost());

  auto reserved = store_->reserve(device_id, operation_id, fingerprint);
  if (!reserved) co_return std::unexpected(reserved.error());
  if (*reserved) co_return replay(std::move(**reserved));

  types::ProcessInfo result = *record;
  // A process that has already finished needs no signal; its record becomes the result and the
  // stop succeeds.
  const bool signal_sent = !types::process_state::is_finished(record->state);
  if (signal_sent) {
    auto stopped = co_await processes_->stop(process_id, generation);
    if (!stopped) co_return std::unexpected(stopped.error());
    result = std::move(*stopped);
  }
  if (!store_->finish(device_id, operation_id, result)) {
    // When a signal was sent the process has ended: the side effect happened even
    // though the ledger could not record it.
    if (signal_sent) co_return std::unexpected(errors::stop_not_recorded());
    co_return std::unexpected(types::storage_error());
  }
  co_return result;
}

quorvel::rt::Task<types::Result<>> Daemon::shutdown() {
  // Held to the end, so no start can add a process while the manager is stopping them.
  auto ops_guard = co_await ops_lock_.lock();
  if (!ops_guard) co_return std::unexpected(errors::operation_cancelled());
  {
    auto pairing_guard = co_await pairing_->lock.lock();
    if (!pairing_guard) co_return std::unexpected(errors::operation_cancelled());
    std::lock_guard state_lock(hub_->state_lock());
    // Set under the locks that start_process() and start_pairing() hold when they test it, so
    // neither can slip past.
    is_stopping_.store(true, std::memory_order_release);
    pairing_->pairing.cancel();  // no "pairing-progress" for this change
    hub_->emit("host-stopping", quorvel::json::Json::object());
  }
  // Waits out a listing or probe in progress; one that gets the lock later sees the flag and gives
  // up.
  auto refresh_guard = co_await refresh_lock_.lock();
  if (!refresh_guard) co_return std::unexpected(errors::operation_cancelled());
  auto stopped = co_await processes_->shutdown();
  // Published even if stopping failed; `stopped` carries that result to the caller. set_network()
  // takes the state lock itself, which the block above has released.
  set_network("stopped", std::nullopt, std::nullopt);
  co_return stopped;
}

quorvel::rt::Task<types::Result<>> Daemon::revoke_device(std::string device_id) {
  auto ops_guard = co_await ops_lock_.lock();
  if (!ops_guard) co_return std::unexpected(errors::operation_cancelled());
  std::lock_guard state_lock(hub_->state_lock());
  // The store comes first: if it fails, the device stays connected and no event is sent.
  if (auto revoked = store_->revoke(device_id); !revoked) co_return revoked;
  {
    std::lock_guard lock(connected_mutex_);
    connected_.erase(device_id);
  }
  processes_->notify_revocation();
  quorvel::json::Json payload = quorvel::json::Json::object();
  payload["device_id"] = device_id;
  hub_->emit("device-revoked", std::move(payload));
  co_return types::Result<>{};
}

}  // namespace agentd
