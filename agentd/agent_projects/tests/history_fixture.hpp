#pragma once
// A temporary home folder with the agents' data folders, built file by file by a test.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agentd/agent_projects/records.hpp"

namespace agentd::agent_projects {

// Failure messages show records as their JSON text.
inline void PrintTo(const AgentThread& value, std::ostream* out) {
  *out << to_json_text(value);
}
inline void PrintTo(const AgentProject& value, std::ostream* out) {
  *out << to_json_text(value);
}
inline void PrintTo(const AgentMessage& value, std::ostream* out) {
  *out << to_json_text(value);
}
inline void PrintTo(const AgentModel& value, std::ostream* out) {
  *out << to_json_text(value);
}

}  // namespace agentd::agent_projects

namespace agentd::agent_projects::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "history-home-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` at `relative` below the home, creating folders.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("write failed: " + file.string());
    return file;
  }

  // Sets the modification time of `relative` to `seconds` and `nanos` since the epoch.
  void set_modified(const std::filesystem::path& relative, long seconds, long nanos = 0) const {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    if (::utimensat(AT_FDCWD, (path_ / relative).c_str(), times, 0) != 0) {
      throw std::runtime_error("utimensat failed");
    }
  }

 private:
  std::filesystem::path path_;
};

// A codex session line of a user message with `text`, line feed included.
inline std::string codex_user(std::string_view text) {
  Json line = {{"type", "response_item"},
               {"timestamp", "2024-01-01T00:00:00.000Z"},
               {"payload",
                {{"type", "message"},
                 {"role", "user"},
                 {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
  return line.dump() + "\n";
}

// One zstd frame holding `content`.
inline std::string zstd_compress(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
  out.resize(size);
  return out;
}

// A SQLite file at `path` built by `sql`.
inline void make_database(const std::filesystem::path& path, const std::string& sql) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(result, SQLITE_OK) << message;
}

// The tables of the codex state database, as the agent creates them.
inline constexpr std::string_view kCodexSchema = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, updated_at_ms INTEGER, position INTEGER);
CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);
CREATE TABLE threads (id TEXT PRIMARY KEY, cwd TEXT, title TEXT, updated_at INTEGER,
                      source TEXT, archived INTEGER DEFAULT 0, project_id TEXT);
)sql";

}  // namespace agentd::agent_projects::testing
