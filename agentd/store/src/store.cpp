// Opening the file: connection, schema, version check and the repairs of every open.

#include "agentd/store/store.hpp"

#include <chrono>
#include <stdexcept>

#include "agentd/store/errors.hpp"
#include "agentd/types/time_text.hpp"
#include "agentd/types/words.hpp"
#include "locked.hpp"
#include "sqlite.hpp"

namespace agentd::store {

using types::storage_error;

namespace {

constexpr int busy_timeout_ms = 2000;

// Runs on every open: IF NOT EXISTS leaves tables that are already there untouched, so a column
// added to a definition here would not reach an existing file. WAL mode is stored in the file, but
// foreign_keys belongs to the connection and has to be set each time.
constexpr const char* schema_batch =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY, name TEXT NOT NULL, "
    "paired_at TEXT NOT NULL, last_seen TEXT, permissions TEXT NOT NULL, "
    "revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS operations(peer TEXT NOT NULL, id TEXT NOT NULL, "
    "fingerprint TEXT NOT NULL, state TEXT NOT NULL, result TEXT, created_at TEXT NOT NULL, "
    "PRIMARY KEY(peer,id));"
    "CREATE TABLE IF NOT EXISTS processes(id TEXT PRIMARY KEY, info TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS processes_started ON processes(json_extract(info,'$.started_at'));"
    "CREATE INDEX IF NOT EXISTS processes_state ON processes(json_extract(info,'$.state'));"
    "CREATE TABLE IF NOT EXISTS discovery(id TEXT PRIMARY KEY, info TEXT NOT NULL, "
    "expires_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS process_groups(id TEXT PRIMARY KEY, pid INTEGER NOT NULL, "
    "start_ticks INTEGER NOT NULL, boot_id TEXT NOT NULL);";

constexpr std::string_view schema_version = "1";

}  // namespace

// With prepared statements still around, sqlite3_close_v2 postpones the real close until the last
// of them is finalized, so closing before the statement cache is gone does not fail.
void Store::ConnectionClose::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Store::Store(std::unique_ptr<sqlite3, ConnectionClose> db, quorvel::rt::Clock& clock)
    : db_(std::move(db)),
      statements_(std::make_unique<sqlite::StatementCache>(db_.get())),
      clock_(clock) {}

Store::~Store() = default;

Result<std::shared_ptr<Store>> Store::open(const std::filesystem::path& path,
                                           quorvel::rt::Clock& clock) {
  return guarded([&]() -> Result<std::shared_ptr<Store>> {
    const std::string& file = path.native();
    // c_str() stops at the first NUL, so a path of "a", NUL, "b" would open the file "a" instead
    // of failing.
    if (file.find('\0') != std::string::npos) return std::unexpected(storage_error());

    sqlite3* raw = nullptr;
    // NOMUTEX switches off SQLite's own locking of the connection, so two threads must not use it
    // at once; conn() hands it out under mutex_.
    const int opened = sqlite3_open_v2(
        file.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    std::unique_ptr<sqlite3, ConnectionClose> db(raw);  // closed on every early return
    if (opened != SQLITE_OK || !db) return std::unexpected(storage_error());
    if (sqlite3_busy_timeout(db.get(), busy_timeout_ms) != SQLITE_OK) {
      return std::unexpected(storage_error());
    }

    // The batch runs before the version check, so a refused file still has every table.
    if (auto created = sqlite::exec(db.get(), schema_batch); !created) {
      return std::unexpected(created.error());
    }
    // The outer result says whether the query worked, the inner optional whether the row exists:
    // no row means a new store, "1" a known one, and "2" would be refused.
    auto version =
        sqlite::first_text(db.get(), "SELECT value FROM metadata WHERE key='schema_version'");
    if (!version) return std::unexpected(version.error());
    if (*version && **version != schema_version) {
      return std::unexpected(errors::unsupported_schema());
    }
    // Every open writes the version, so a file without it never held a store.
    const StoreOrigin origin = *version ? StoreOrigin::reopened : StoreOrigin::created;
    // The key is the primary key, so OR IGNORE keeps a version that is already stored. The literal
    // here must stay equal to schema_version, or the next open refuses the file.
    if (auto written = sqlite::exec(
            db.get(), "INSERT OR IGNORE INTO metadata(key,value) VALUES('schema_version','1')");
        !written) {
      return std::unexpected(written.error());
    }
    // A reservation left by an earlier run may or may not have taken effect.
    if (auto repaired =
            sqlite::exec(db.get(), "UPDATE operations SET state='unknown' WHERE state='reserved'");
        !repaired) {
      return std::unexpected(repaired.error());
    }

    std::shared_ptr<Store> store(new Store(std::move(db), clock));
    store->origin_ = origin;
    if (auto repaired = store->repair_live_processes(); !repaired) {
      return std::unexpected(repaired.error());
    }
    return store;
  });
}

// No process of an earlier run is supervised any more: none of its records may look live.
Result<> Store::repair_live_processes() {
  auto live = query_processes(ProcessQuery::live);
  if (!live) return std::unexpected(live.error());
  for (auto& info : *live) {
    if (!types::is_live_state(info.state)) continue;
    info.state = types::process_state::lost;
    // The system may give the old pid to an unrelated process, so a lost record must not keep it.
    info.pid.reset();
    if (auto saved = save_process(info); !saved) return saved;
  }
  return {};
}

Result<Store::Locked> Store::conn() {
  // poisoned_ is read only once the mutex is held, and the lock then moves into Locked, which
  // keeps other threads out while the caller uses the statements.
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(storage_error());
  return Locked(std::move(lock), poisoned_, *statements_);
}

std::string Store::now_text() const {
  return types::system_time_text(clock_.wall_now());
}

// Rounds down before 1970 too: -0.5 s gives -1, where a plain duration_cast would give 0.
std::int64_t Store::now_unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
}

Result<> Store::fail_while_holding_connection_ForTest() {
  return guarded([&]() -> Result<> {
    auto conn = this->conn();
    if (!conn) return std::unexpected(conn.error());
    // Thrown while conn is alive, so unwinding destroys the Locked before the exception leaves the
    // lambda.
    throw std::runtime_error("failure while holding the store's connection");
  });
}

}  // namespace agentd::store
