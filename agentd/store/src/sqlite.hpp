#pragma once
// A thin RAII layer over the SQLite C interface. Every failure is the store's one
// storage error: the SQLite code is dropped here, on purpose, so no caller can leak it.
// Statements take their values only through bind_*; SQL text is always a literal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <initializer_list>

#include <sqlite3.h>

#include "agentd/types/error.hpp"

namespace agentd::store::sqlite {

using types::Result;

enum class Step { row, done };

// A parameter value: text or a 64-bit integer.
using Value = std::variant<std::string_view, std::int64_t>;

class Statement {
 public:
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
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// Runs fixed SQL text (one or several statements) without parameters.
Result<> exec(sqlite3* db, const char* sql);

// Runs one statement with `values` bound to ?1, ?2, ...; returns the number of rows
// it changed.
Result<int> execute(sqlite3* db, std::string_view sql, std::initializer_list<Value> values);

// Runs a statement with `values` bound to ?1, ?2, ... and returns its first row's
// first column as text, or none when it yields no row. The statement is finalized
// before this returns, so the caller may let go of the connection right after.
Result<std::optional<std::string>> first_text(sqlite3* db, std::string_view sql,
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
