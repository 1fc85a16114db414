#pragma once
// The daemon's persistent memory: one SQLite file ("host.sqlite3") holding the host's
// settings, the paired devices, the operation ledger, the agent process records, the
// agent discovery cache and the peer endpoint's saved bind addresses.
//
// Every operation is synchronous and blocking (it may wait up to 2 seconds for SQLite's
// own file locks); callers on the asynchronous runtime call it directly, and the open
// runs on the blocking pool. The store is thread-safe: one connection behind one
// std::mutex, the innermost lock of the daemon, so a caller may hold any daemon lock
// while calling in. Shared through std::shared_ptr: the daemon, its process manager
// and, through the daemon, the peer service.
//
// Every failure is types::storage_error() (its cause is dropped), except the fixed
// errors in "agentd/store/errors.hpp" that each operation names. A failure that
// escapes an operation while it holds the connection disables the store: every later
// call gives storage_error. An ordinary failure (busy file, duplicate key) does not.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "agent_adapters/agent_info.hpp"
#include "agentd/types/error.hpp"
#include "agentd/types/records.hpp"
#include "quorvel/rt/clock.hpp"

struct sqlite3;

namespace agentd::store {

namespace sqlite {
class StatementCache;
}

using types::Result;

// The two process listings the daemon needs; no caller supplies SQL text.
enum class ProcessQuery {
  newest,  // the 64 newest records: latest started_at first, ties by process_id descending
  live,    // records whose state is "starting", "running" or "stopping"
};

// The leader of one agent's process group as it was when the agent started: its pid,
// its start time since boot (clock ticks, as /proc gives it) and the boot it ran in.
// Together they name one process; the pid alone is reused by the kernel.
struct GroupLeader {
  std::string process_id;
  std::int64_t pid = 0;
  std::int64_t start_ticks = 0;
  std::string boot_id;
  bool operator==(const GroupLeader&) const = default;
};

// What an open found in the file.
enum class StoreOrigin {
  created,   // no store: the file was new, or it had lost every byte of one
  reopened,  // a store made by an earlier open
};

// Whether another process has a database open, as far as can be told.
enum class StoreUse { unused, open_elsewhere, unknown };

class Store {
 public:
  // Tells whether another process has the database at `path` open: every connection in
  // write-ahead-log mode holds a read lock on one byte of the "-shm" index file for as long
  // as it is open, whatever became of any lock file beside it. Opens and closes that file,
  // which ends this process's own locks on it: call it before this process opens the
  // database. Blocking.
  static StoreUse use_elsewhere(const std::filesystem::path& path);

  // Opens or creates the database at `path` (the daemon passes its data folder joined
  // with "host.sqlite3"), creates the schema, refuses a file of another schema version
  // with errors::unsupported_schema(), turns "reserved" ledger rows into "unknown" and
  // live process records into "lost" (pid none). Blocking; call it off the runtime's
  // event threads. `clock` gives the wall time of every stored time and the cache
  // expiry and must outlive the store.
  static Result<std::shared_ptr<Store>> open(
      const std::filesystem::path& path, quorvel::rt::Clock& clock = quorvel::rt::steady_clock());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // What this store's open found. Any thread.
  StoreOrigin origin() const { return origin_; }

  // --- Settings and bind addresses -------------------------------------------------

  // The host's settings; "Quorvel" when none were saved. A stored name of exactly
  // "Agent Tessel" (the old default) reads as "Quorvel".
  Result<types::AppSettings> settings();
  // Replaces the settings. Does not validate the name: the daemon does before saving.
  Result<> save_settings(const types::AppSettings& settings);

  // The peer endpoint's saved sockets, in stored order; none when nothing was saved.
  // A saved list that is not 1 or 2 unspecified addresses (0.0.0.0 and/or ::, at most
  // one of each family) with non-zero ports is a storage_error.
  Result<std::optional<std::vector<asio::ip::udp::endpoint>>> network_bind_addrs();
  // Stores the endpoint's bound sockets unchanged; validation happens on reading.
  Result<> save_network_bind_addrs(std::span<const asio::ip::udp::endpoint> addresses);

  // --- Paired devices ---------------------------------------------------------------

  // Pairs the device (again) with exactly these permissions, in this order; a revoked
  // device becomes paired again and keeps its stored last_seen. The returned record
  // has last_seen null and connection "offline" whatever is stored.
  Result<types::PairedDevice> grant(std::string_view device_id, std::string_view name,
                                    std::span<const std::string> permissions);
  // Marks the device revoked (also when it already was); errors::device_not_paired()
  // for an identifier never granted.
  Result<> revoke(std::string_view device_id);
  // Sets last_seen to now for a paired device; does nothing for any other identifier.
  Result<> seen(std::string_view device_id);
  // The devices that are not revoked, oldest grant first; connection "offline" and
  // path_kind absent (the daemon overlays live connections).
  Result<std::vector<types::PairedDevice>> devices();
  // Succeeds when the device is paired, holds at least one permission and holds every
  // `required` word (exact, case-sensitive); an empty `required` only checks pairing.
  // errors::device_not_authorized() or errors::permission_missing() otherwise.
  Result<> authorize(std::string_view device_id, std::span<const std::string_view> required);
  Result<> authorize(std::string_view device_id, std::initializer_list<std::string_view> required) {
    return authorize(device_id,
                     std::span<const std::string_view>(required.begin(), required.size()));
  }
  // The permissions of a paired device as stored (the query authorize runs);
  // errors::device_not_authorized() for an unknown or revoked one.
  Result<std::vector<std::string>> permissions(std::string_view device_id);
  // Whether permissions `held` (as read by permissions()) satisfy `required`, with
  // authorize's errors.
  static Result<> check_permissions(std::span<const std::string> held,
                                    std::span<const std::string_view> required);
  // Grows with every grant and revocation made through this store, once the change is
  // written; what DevicePermissions keeps its reads under.
  std::uint64_t devices_revision() const {
    return devices_revision_.load(std::memory_order_acquire);
  }

  // --- Operation ledger -------------------------------------------------------------
  // `peer` is the calling device's identifier; the fingerprint comes from
  // "agentd/store/fingerprint.hpp". Both return none when no row exists (reserve then
  // has reserved it), the recorded ProcessInfo of a finished identical request, or
  // errors::operation_conflict() for another request under the same identifier, or
  // the outcome_unknown error of that operation when an attempt's outcome is unknown.

  // Read-only look-up before the caller's checks.
  Result<std::optional<types::ProcessInfo>> existing_operation(std::string_view peer,
                                                               std::string_view operation_id,
                                                               std::string_view fingerprint);
  // The same look-up and the reservation as one immediate transaction. Call it under
  // the daemon's operations lock.
  Result<std::optional<types::ProcessInfo>> reserve(std::string_view peer,
                                                    std::string_view operation_id,
                                                    std::string_view fingerprint);
  // Records the successful outcome. Finishing an identifier without a row succeeds.
  Result<> finish(std::string_view peer, std::string_view operation_id,
                  const types::ProcessInfo& result);

  // --- Process records --------------------------------------------------------------

  // Inserts the record or replaces the one with the same process_id.
  Result<> save_process(const types::ProcessInfo& info);
  // The stored record, or none for an unknown identifier.
  Result<std::optional<types::ProcessInfo>> process(std::string_view process_id);
  // All records of the listing, or storage_error when any row cannot be decoded.
  Result<std::vector<types::ProcessInfo>> query_processes(ProcessQuery query);

  // --- Process group leaders -------------------------------------------------------
  // Who led each agent's process group, from its start until its supervisor recorded
  // its end: what a later host needs to end the agents of one killed outright.

  Result<> save_group_leader(const GroupLeader& leader);
  Result<> forget_group_leader(std::string_view process_id);
  // Every leader still kept, by process_id.
  Result<std::vector<GroupLeader>> group_leaders();

  // --- Agent discovery cache --------------------------------------------------------

  // Replaces the whole cache in one transaction; each row expires 300 seconds (whole
  // Unix seconds) after it was written. Two records with one id fail the call and
  // leave the previous cache in place.
  Result<> cache_agents(std::span<const agent_adapters::AgentInfo> agents);
  // The cached records in id order, or none when the cache is empty or any row, taken
  // in id order, has reached its expiry.
  Result<std::optional<std::vector<agent_adapters::AgentInfo>>> cached_agents();

  // Makes an operation fail abnormally while it holds the connection; the store is
  // disabled from then on. Returns that operation's storage_error.
  Result<> fail_while_holding_connection_ForTest();

 private:
  class Locked;
  struct ConnectionClose {
    void operator()(sqlite3* db) const;
  };

  Store(std::unique_ptr<sqlite3, ConnectionClose> db, quorvel::rt::Clock& clock);

  // Takes the connection lock; storage_error once the store is disabled.
  Result<Locked> conn();
  std::string now_text() const;
  std::int64_t now_unix_seconds() const;
  Result<> repair_live_processes();

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::atomic<std::uint64_t> devices_revision_{0};
  std::unique_ptr<sqlite3, ConnectionClose> db_;
  // The statements every operation prepared once; dropped before the connection closes.
  std::unique_ptr<sqlite::StatementCache> statements_;
  quorvel::rt::Clock& clock_;
  StoreOrigin origin_ = StoreOrigin::reopened;  // set once by open
};

}  // namespace agentd::store
