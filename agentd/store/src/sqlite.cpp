/*
 * Carries SQL through prepare, bind, step and typed column reads, and reports SQLite failures as
 * one storage error. Dropping a Statement either finalizes it or gives it back to the
 * StatementCache by clearing a flag inside the cache, so the cache must outlive the statements it
 * hands out. Transactions run beside this on plain exec and end by commit or, failing that, by
 * rollback.
 */
#include "sqlite.hpp"

#include <utility>

namespace agentd::store::sqlite {

using types::storage_error;

namespace {
std::unexpected<types::TesselError> failed() {
  return std::unexpected(storage_error());
}

// Takes the statement by value so that it is finalized or reset before the caller gets the copied
// text. No row gives an empty optional, while a first column that is NULL or not text is an error.
Result<std::optional<std::string>> first_text_of(Result<Statement> statement) {
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (*step == Step::done) return std::optional<std::string>();
  auto value = statement->text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}
}  // namespace

void Statement::Release::operator()(sqlite3_stmt* statement) const {
  if (in_use == nullptr) {
    sqlite3_finalize(statement);
    return;
  }
  // A reset keeps the bound parameters, so they are cleared separately. Its return code only
  // repeats the failure of the last step, which step() has already reported.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  *in_use = false;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  // SQLite reports success with a null statement when the text holds only blanks or comments; that
  // counts as a failure here, so a Statement handed out is never null.
  if (rc != SQLITE_OK || raw == nullptr) return failed();
  return statement;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                     std::initializer_list<Value> values) {
  auto statement = prepare(db, sql);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(values); !bound) return std::unexpected(bound.error());
  return statement;
}

Result<> Statement::bind_all(std::initializer_list<Value> values) {
  // SQLite numbers parameters from 1, so the list {peer, operation_id} fills ?1 and ?2.
  int index = 1;
  for (const auto& value : values) {
    auto bound = std::holds_alternative<std::string_view>(value)
                     ? bind_text(index, std::get<std::string_view>(value))
                     : bind_int64(index, std::get<std::int64_t>(value));
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Finalizes the kept statements whether in use or not, so no Statement from this cache may still
// be alive.
StatementCache::~StatementCache() {
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
}

Result<Statement> StatementCache::prepare(std::string_view sql) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    sqlite3_stmt* raw = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long and reused often.
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    // A failed text is not stored, so a later call prepares it afresh.
    if (rc != SQLITE_OK || raw == nullptr) {
      sqlite3_finalize(raw);
      return failed();
    }
    found = kept_.emplace(std::string(sql), Kept{raw, false}).first;
  }
  // Sharing the kept statement would let the inner use rebind or reset it while the outer one is
  // still reading rows.
  if (found->second.in_use) return Statement::prepare(db_, sql);
  // Set here and cleared by Release when the Statement is dropped, also on error paths such as a
  // failed bind.
  found->second.in_use = true;
  return Statement(found->second.statement, &found->second.in_use);
}

Result<Statement> StatementCache::prepare(std::string_view sql,
                                          std::initializer_list<Value> values) {
  auto statement = prepare(sql);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(values); !bound) return std::unexpected(bound.error());
  return statement;
}

Result<> Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the viewed string need not live until
  // the statement is stepped.
  if (sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return failed();
  }
  return {};
}

Result<> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_.get(), index, value) != SQLITE_OK) return failed();
  return {};
}

Result<Step> Statement::step() {
  switch (sqlite3_step(statement_.get())) {
    case SQLITE_ROW:
      return Step::row;
    case SQLITE_DONE:
      return Step::done;
    // A busy database, a broken constraint and an I/O error all end up here and look the same to
    // the caller.
    default:
      return failed();
  }
}

Result<> Statement::run() {
  for (;;) {
    auto step = this->step();
    if (!step) return std::unexpected(step.error());
    if (*step == Step::done) return {};
  }
}

Result<std::string> Statement::text(int column) const {
  // The type is checked before the read because sqlite3_column_text would turn a number into text.
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) return failed();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  // Asked after the text call, so the size is that of the UTF-8 form. Using it, rather than
  // looking for a terminator, keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(statement_.get(), column);
  // The column is known to be text, so a null pointer means that SQLite ran out of memory.
  if (bytes == nullptr) return failed();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  // Only NULL becomes an empty optional; a number or blob still fails in text().
  if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) {
    return std::optional<std::string>();
  }
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER) return failed();
  return sqlite3_column_int64(statement_.get(), column);
}

Result<> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  return {};
}

Result<int> execute(StatementCache& statements, std::string_view sql,
                    std::initializer_list<Value> values) {
  auto statement = statements.prepare(sql, values);
  if (!statement) return std::unexpected(statement.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  // The count belongs to the connection's latest insert, update or delete, so it must be read
  // before another statement runs, and means nothing after a SELECT.
  return sqlite3_changes(statements.db());
}

Result<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql,
                                              std::initializer_list<Value> values) {
  return first_text_of(Statement::prepare(db, sql, values));
}

Result<std::optional<std::string>> first_text(StatementCache& statements, std::string_view sql,
                                              std::initializer_list<Value> values) {
  return first_text_of(statements.prepare(sql, values));
}

// When BEGIN fails no Transaction is made, so a transaction that was already open on the
// connection is not rolled back by mistake.
Result<Transaction> Transaction::begin(sqlite3* db, const char* begin_sql) {
  if (auto begun = exec(db, begin_sql); !begun) return std::unexpected(begun.error());
  return Transaction(db);
}

// Does nothing after a commit or a move, as both leave the pointer null.
Transaction::~Transaction() {
  rollback();
}

Result<> Transaction::commit() {
  // COMMIT can fail, for instance on a busy file, and leave the transaction open, hence the
  // explicit rollback.
  if (auto committed = exec(db_, "COMMIT"); !committed) {
    rollback();
    return committed;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() noexcept {
  // A failed statement may already have ended the transaction (autocommit is back on).
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  db_ = nullptr;
}

}  // namespace agentd::store::sqlite
