#pragma once
// A read-only SQLite connection with strictly typed column reads: a text column must
// hold valid UTF-8 text and an integer column an integer; anything else, NULL included,
// fails the read (sqlite3_column_text would quietly turn an integer into text).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agentd::agent_projects {

// How long a read waits for the codex agent's own writer before the statement fails.
inline constexpr int kCodexBusyTimeoutMs = 250;

class SqliteStatement;

class SqliteReader {
 public:
  // Opened read-only (never created) with a busy timeout in milliseconds.
  static std::optional<SqliteReader> open(const std::filesystem::path& path, int busy_timeout_ms);
  SqliteReader(SqliteReader&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteReader& operator=(SqliteReader&&) = delete;
  ~SqliteReader();

  // None when the statement does not prepare. The statement must not outlive this reader.
  std::optional<SqliteStatement> prepare(std::string_view sql);

 private:
  explicit SqliteReader(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

enum class StepResult { kRow, kDone, kError };

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept : statement_(other.statement_) {
    other.statement_ = nullptr;
  }
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  ~SqliteStatement();

  bool bind_text(int index, std::string_view value);
  StepResult step();

  // Column reads of the current row; none when the column has another type.
  std::optional<std::string> text(int column);
  std::optional<std::int64_t> integer(int column);
  bool is_null(int column);

 private:
  friend class SqliteReader;
  explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
  sqlite3_stmt* statement_;
};

}  // namespace agentd::agent_projects
