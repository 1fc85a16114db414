/*
 * Reads the threads Codex keeps under .codex in the home folder. codex_database_threads first has
 * codex_database_path pick the state database, then turns its unarchived rows into threads,
 * leaving out those started by a subagent. The session index is read separately into a map from
 * thread id to name and time, which callers lay over the rows. A database failure gives none,
 * whereas an index that cannot be opened gives an empty map.
 */
#include "agentd/agent_projects/codex_state.hpp"

#include <charconv>

#include "file_system.hpp"
#include "fixed_texts.hpp"
#include "history_time.hpp"
#include "json_access.hpp"
#include "line_reader.hpp"
#include "quorvel/text/utf8.hpp"
#include "sqlite_reader.hpp"

namespace agentd::agent_projects {
namespace {

constexpr std::string_view kThreadsSql =
    "SELECT id, cwd, title, updated_at, source FROM threads WHERE archived = 0 ORDER BY id";

// N of "state_<N>.sqlite": digits, optionally after one "+", fitting 32 unsigned bits.
std::optional<std::uint32_t> state_file_number(std::string_view name) {
  constexpr std::string_view prefix = "state_";
  constexpr std::string_view suffix = ".sqlite";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // std::from_chars does not accept a plus sign, so it is removed first. "state_+7.sqlite" gives
  // 7, while "state_4294967296.sqlite" overflows and gives none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The source column holds either a plain word or JSON text. An object with a "subagent" member
// counts whatever that member's value is, null included.
bool is_subagent_source(std::string_view source) {
  if (source.starts_with("subagent")) return true;
  auto parsed = parse_json_value(source);
  return parsed && member(*parsed, "subagent") != nullptr;
}

std::string mapped_source(std::string_view source) {
  if (source == "cli" || source == "exec") return "cli";
  if (source == "vscode" || source == "desktop") return "desktop";
  return "unknown";
}

}  // namespace

std::optional<std::filesystem::path> codex_database_path(const std::filesystem::path& home) {
  const auto folder = home / ".codex";
  auto names = sorted_entry_names(folder);
  if (!names) return std::nullopt;
  std::optional<std::uint32_t> best;
  std::optional<std::filesystem::path> path;
  // The numbers decide, not the name order: state_10 sorts before state_9 but still wins, because
  // 9 >= 10 is false.
  for (const auto& name : *names) {
    if (!quorvel::text::is_valid_utf8(name)) continue;
    auto number = state_file_number(name);
    // Of equal numbers (state_7 and state_07) the later name wins.
    if (number && (!best || *number >= *best)) {
      best = number;
      path = folder / name;
    }
  }
  return path;
}

std::optional<std::vector<CodexThreadRow>> codex_database_threads(
    const std::filesystem::path& home) {
  auto path = codex_database_path(home);
  if (!path) return std::nullopt;
  auto db = SqliteReader::open(*path, kCodexBusyTimeoutMs);
  if (!db) return std::nullopt;
  auto statement = db->prepare(kThreadsSql);
  if (!statement) return std::nullopt;
  std::vector<CodexThreadRow> rows;
  for (;;) {
    const StepResult step = statement->step();
    if (step == StepResult::kDone) return rows;
    if (step == StepResult::kError) return std::nullopt;
    auto id = statement->text(0);
    auto cwd = statement->text(1);
    auto title = statement->text(2);
    auto updated_at = statement->integer(3);
    auto source = statement->text(4);
    // A single unreadable column fails the whole read, so callers never take a partial list for a
    // complete one.
    if (!id || !cwd || !title || !updated_at || !source) return std::nullopt;
    if (is_subagent_source(*source)) continue;
    rows.push_back(CodexThreadRow{
        std::move(*cwd), AgentThread{std::move(*id), std::move(*title),
                                     time_text_from_seconds(*updated_at), mapped_source(*source)}});
  }
}

ThreadIndex codex_thread_index(const std::filesystem::path& home) {
  ThreadIndex index;
  auto file = FileHandle::open_for_reading(home / ".codex" / "session_index.jsonl");
  if (!file) return index;
  PlainSource source(file->fd());
  LineReader lines(source, 8192);
  while (auto line = lines.next()) {
    auto entry = parse_json_value(*line);
    // A malformed line or one without an id is skipped, and the lines after it still count.
    if (!entry) continue;
    auto id = string_member(*entry, "id");
    if (!id) continue;
    auto name = string_member(*entry, "thread_name");
    std::string_view trimmed = name ? quorvel::text::trim_white_space(*name) : std::string_view();
    // The last line for an id wins, even if its name is blank. The stored name is never empty,
    // which is why callers can put it over a title without checking it.
    index.insert_or_assign(
        std::string(*id),
        ThreadIndexEntry{std::string(trimmed.empty() ? fixed_text::kUnnamedThread : trimmed),
                         owned(string_member(*entry, "updated_at"))});
  }
  return index;
}

}  // namespace agentd::agent_projects
