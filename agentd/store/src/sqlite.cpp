#include "sqlite.hpp"

#include <utility>

namespace agentd::store::sqlite {

using types::storage_error;

namespace {
std::unexpected<types::TesselError> failed() { return std::unexpected(storage_error()); }
}  // namespace

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK || raw == nullptr) return failed();
  return statement;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                    std::initializer_list<Value> values) {
  auto statement = prepare(db, sql);
  if (!statement) return statement;
  int index = 1;
  for (const auto& value : values) {
    auto bound = std::holds_alternative<std::string_view>(value)
                     ? statement->bind_text(index, std::get<std::string_view>(value))
                     : statement->bind_int64(index, std::get<std::int64_t>(value));
    if (!bound) return std::unexpected(bound.error());
    ++index;
  }
  return statement;
}

Result<> Statement::bind_text(int index, std::string_view text) {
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
  if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) return failed();
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (bytes == nullptr) return failed();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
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

Result<int> execute(sqlite3* db, std::string_view sql, std::initializer_list<Value> values) {
  auto statement = Statement::prepare(db, sql, values);
  if (!statement) return std::unexpected(statement.error());
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return sqlite3_changes(db);
}

Result<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql,
                                              std::initializer_list<Value> values) {
  auto statement = Statement::prepare(db, sql, values);
  if (!statement) return std::unexpected(statement.error());
  auto step = statement->step();
  if (!step) return std::unexpected(step.error());
  if (*step == Step::done) return std::optional<std::string>();
  auto value = statement->text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<Transaction> Transaction::begin(sqlite3* db, const char* begin_sql) {
  if (auto begun = exec(db, begin_sql); !begun) return std::unexpected(begun.error());
  return Transaction(db);
}

Transaction::~Transaction() { rollback(); }

Result<> Transaction::commit() {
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
