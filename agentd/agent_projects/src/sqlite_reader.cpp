/*
 * Wraps a SQLite connection and its prepared statements so that destructors release the handles
 * and failures come back as an empty optional, false or kError. The order of use is open, prepare,
 * bind_text where the SQL has parameters, then step; columns may be read only while the last step
 * gave kRow.
 */
#include "sqlite_reader.hpp"

#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {

std::optional<SqliteReader> SqliteReader::open(const std::filesystem::path& path,
                                               int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so two threads must not use one
  // reader at the same time.
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteReader reader(db);  // closes even a failed handle
  if (opened != SQLITE_OK) return std::nullopt;
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return std::nullopt;
  return reader;
}

SqliteReader::~SqliteReader() {
  // Null after a move, when the new owner closes the handle.
  if (db_) sqlite3_close_v2(db_);
}

std::optional<SqliteStatement> SqliteReader::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so `sql` needs no terminating zero. SQL that is empty or only a comment
  // prepares with SQLITE_OK but no statement, hence the second test.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
          SQLITE_OK ||
      !statement) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  return SqliteStatement(statement);
}

SqliteStatement::~SqliteStatement() {
  if (statement_) sqlite3_finalize(statement_);
}

bool SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away after the call. Parameter
  // indexes start at 1, column indexes at 0.
  return sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()),
                           SQLITE_TRANSIENT) == SQLITE_OK;
}

StepResult SqliteStatement::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return StepResult::kRow;
    case SQLITE_DONE:
      return StepResult::kDone;
    // A lock that outlasts the busy timeout ends here too.
    default:
      return StepResult::kError;
  }
}

std::optional<std::string> SqliteStatement::text(int column) {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  // Asked after the text was fetched, so it counts those bytes; the explicit size keeps zero bytes
  // inside the value.
  const int size = sqlite3_column_bytes(statement_, column);
  std::string value = bytes ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
  if (!quorvel::text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> SqliteStatement::integer(int column) {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(statement_, column);
}

bool SqliteStatement::is_null(int column) {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

}  // namespace agentd::agent_projects
