#pragma once
// A per-test folder holding "host.sqlite3", a manual clock, and a second, raw SQLite
// connection to the same file for seeding rows and looking at them directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentd/store/store.hpp"
#include "quorvel/rt/clock.hpp"

namespace agentd::types {
inline void PrintTo(const TesselError& error, std::ostream* out) {
  *out << "(" << error.code << ", " << error.message << ")";
}
}  // namespace agentd::types

namespace agentd::store::test_support {

// A Result that failed with exactly `expected_error`.
MATCHER_P(FailsWith, expected_error, "") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with (" << arg.error().code << ", " << arg.error().message << ")";
  return arg.error() == expected_error;
}

MATCHER(Succeeds, "") {
  if (!arg.has_value()) {
    *result_listener << "failed with (" << arg.error().code << ", " << arg.error().message << ")";
  }
  return arg.has_value();
}

// A Result<std::optional<T>> that succeeded with `expected_value`.
MATCHER_P(Yields, expected_value, "") {
  if (!arg.has_value()) {
    *result_listener << "failed with (" << arg.error().code << ", " << arg.error().message << ")";
    return false;
  }
  if (!arg->has_value()) {
    *result_listener << "yielded none";
    return false;
  }
  return **arg == expected_value;
}

// A Result<std::optional<T>> that succeeded with none.
MATCHER(IsNone, "") {
  if (!arg.has_value()) {
    *result_listener << "failed with (" << arg.error().code << ", " << arg.error().message << ")";
    return false;
  }
  return !arg->has_value();
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvel-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain connection, as another program would open the file.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // Every row, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return result;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }

  // The first column of every row.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> result;
    for (auto& row : rows(sql)) result.push_back(row.at(0));
    return result;
  }

  std::string value(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? "<no row>" : values.front();
  }

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A store and a raw connection on a file of their own, for one case of a table.
class CaseFile {
 public:
  explicit CaseFile(quorvel::rt::Clock& clock) : path_(folder_.path() / "host.sqlite3") {
    auto opened = Store::open(path_, clock);
    EXPECT_TRUE(opened.has_value());
    if (opened) store_ = *opened;
    raw_ = std::make_unique<RawDb>(path_);
  }
  bool ok() const { return store_ != nullptr; }
  Store& store() { return *store_; }
  RawDb& raw() { return *raw_; }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<RawDb> raw_;
};

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return folder_.path() / "host.sqlite3"; }

  std::shared_ptr<Store> open() {
    auto store = Store::open(file(), clock_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().code);
    return store ? *store : nullptr;
  }

  // Creates the file with its schema, then lets `seed` write rows before the next open.
  void seed(const std::string& sql) {
    if (!std::filesystem::exists(file())) open();
    RawDb raw(file());
    raw.exec(sql);
  }

  TempFolder folder_;
  quorvel::rt::ManualClock clock_;
};

}  // namespace agentd::store::test_support
