// The codex agent's state database as any bytes: the projects reader opens it read-only
// and ends in records or fewer records, never a crash, a write to the file or an
// ill-formed record; the thread rows it reads hold history time texts.
//
// One home folder serves the whole run; each input replaces its state file.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "agentd/agent_projects/agent_projects.hpp"
#include "agentd/agent_projects/codex_state.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace agentd::agent_projects;

struct Home {
  Home() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "codex-state-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    std::filesystem::create_directories(path / ".codex");
    database = path / ".codex" / "state_5.sqlite";
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
  std::filesystem::path database;
};

void check_text(const std::optional<std::string>& text) {
  if (text && !quorvel::text::is_valid_utf8(*text)) std::abort();
}

// UTC RFC 3339 text ending in +00:00.
void check_time(const std::optional<std::string>& text) {
  if (!text) return;
  if (text->size() < 25 || !text->ends_with("+00:00") || (*text)[4] != '-' || (*text)[10] != 'T') {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Home home;
  {
    std::ofstream out(home.database, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  // Side files of an earlier input would change how SQLite reads this one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(home.database.string() + suffix, ignored);
  }

  if (auto rows = codex_database_threads(home.path)) {
    for (const auto& row : *rows) {
      check_text(row.cwd);
      check_text(row.thread.id);
      check_time(row.thread.updated_at);
      if (!fuzzing::one_of(row.thread.source, {"cli", "desktop", "unknown"})) std::abort();
    }
  }
  for (const auto& project : list_agent_projects("codex", home.path)) {
    check_text(project.path);
    check_text(project.name);
    check_time(project.last_seen);
    for (const auto& thread : project.threads) {
      check_text(thread.title);
      const std::string text = to_json_text(thread);
      if (!quorvel::json::parse_strict(text)) std::abort();
    }
  }

  // Opened read-only: the bytes are still the input's.
  std::ifstream in(home.database, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (after != std::string_view(reinterpret_cast<const char*>(data), size)) std::abort();
  return 0;
}
