#pragma once
// A thin RAII layer over the SQLite C interface. Every failure is the store's one
// storage error: the SQLite code is dropped here, on purpose, so no caller can leak it.
// Statements take their values only through bind_*; SQL text is always a literal.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <sqlite3.h>

#include "agentd/types/error.hpp"

namespace agentd::store::sqlite {

using types::Result;

enum class Step { row, done };

// A parameter value: text or a 64-bit integer.
using Value = std::variant<std::string_view, std::int64_t>;

class StatementCache;

class Statement {
 public:
  // A statement of its own, finalized when this is dropped.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  // Prepares and binds `values` to ?1, ?2, ... in order.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Value> values);

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Result<> bind_text(int index, std::string_view text);
  Result<> bind_int64(int index, std::int64_t value);

  Result<Step> step();
  // Steps a statement that yields no rows to its end.
  Result<> run();

  // Column readers of the current row (numbered from 0). Each refuses a value of
  // another SQLite type instead of converting it.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;

 private:
  friend class StatementCache;
  // Finalizes a statement of its own; hands a kept one back to its cache reset, with its
  // parameters cleared, so that it holds no read transaction once the caller is done.
  struct Release {
    bool* in_use = nullptr;  // the cache's mark of a kept statement
    void operator()(sqlite3_stmt* statement) const;
  };
  explicit Statement(sqlite3_stmt* statement, bool* in_use = nullptr)
      : statement_(statement, Release{in_use}) {}
  Result<> bind_all(std::initializer_list<Value> values);

  std::unique_ptr<sqlite3_stmt, Release> statement_;
};

// The connection's statements, each prepared once and kept (keyed by its SQL text) until
// the cache is dropped, which must happen before the connection closes. A kept statement
// is reset after each use, so every use reads the file as it is then. Not synchronised:
// used only under the store's connection lock.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The kept statement for `sql`, or while that one is in use (a nested use within one
  // operation), a statement of its own.
  Result<Statement> prepare(std::string_view sql);
  Result<Statement> prepare(std::string_view sql, std::initializer_list<Value> values);

  sqlite3* db() const { return db_; }

 private:
  struct Kept {
    sqlite3_stmt* statement;
    bool in_use;
  };

  sqlite3* db_;
  std::map<std::string, Kept, std::less<>> kept_;  // nodes stay put: Statement points at in_use
};

// Runs fixed SQL text (one or several statements) without parameters.
Result<> exec(sqlite3* db, const char* sql);

// Runs one kept statement with `values` bound to ?1, ?2, ...; returns the number of rows
// it changed.
Result<int> execute(StatementCache& statements, std::string_view sql,
                    std::initializer_list<Value> values);

// Runs a statement with `values` bound to ?1, ?2, ... and returns its first row's
// first column as text, or none when it yields no row. The statement is finalized (or
// reset, when kept) before this returns, so the caller may let go of the connection
// right after.
Result<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql,
                                              std::initializer_list<Value> values = {});
Result<std::optional<std::string>> first_text(StatementCache& statements, std::string_view sql,
                                              std::initializer_list<Value> values = {});

// An open transaction that is rolled back unless committed, also during unwinding.
class Transaction {
 public:
  // `begin_sql` is "BEGIN IMMEDIATE" or "BEGIN DEFERRED".
  static Result<Transaction> begin(sqlite3* db, const char* begin_sql);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed commit rolls back, so the connection never stays inside a transaction.
  Result<> commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  void rollback() noexcept;

  sqlite3* db_;
};

}  // namespace agentd::store::sqlite
