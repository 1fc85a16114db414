#include <set>
#include <utility>

#include "agentd/agent_projects/agent_projects.hpp"
#include "file_system.hpp"
#include "history_budget.hpp"
#include "history_lines.hpp"
#include "line_reader.hpp"
#include "quorvel/text/utf8.hpp"
#include "thread_files.hpp"

namespace agentd::agent_projects {
namespace {

std::string_view without_history_extension(std::string_view thread_id) {
  constexpr std::string_view extension = ".jsonl";
  if (thread_id.ends_with(extension)) thread_id.remove_suffix(extension.size());
  return thread_id;
}

// Messages in file order, read forwards; for compressed files, which cannot be read
// backwards. Only what may still be answered is kept while reading.
std::vector<AgentMessage> read_forwards(HistoryFormat format, ByteSource& source) {
  OldestFirstBudget budget;
  std::vector<AgentMessage> line_messages;
  LineReader lines(source);
  while (auto line = lines.next()) {
    line_messages.clear();
    append_line_messages(format, *line, line_messages);
    for (auto& message : line_messages) budget.add_newer(std::move(message));
  }
  return std::move(budget).finish();
}

// A plain file is first scanned for where reading stops (a line that is not UTF-8 or a
// read error), which costs about as much as counting its lines; then only its newest
// lines are parsed, backwards, until the budget is settled.
std::vector<AgentMessage> read_backwards(HistoryFormat format, int fd) {
  std::size_t end = 0;
  {
    // Its buffer goes before the backwards reading takes its own.
    PlainSource source(fd);
    LineReader scan(source);
    while (scan.next()) {
    }
    end = scan.consumed();
  }
  ReverseLineReader lines(fd, end);
  NewestFirstBudget budget;
  std::vector<AgentMessage> line_messages;
  while (auto line = lines.previous()) {
    line_messages.clear();
    append_line_messages(format, *line, line_messages);
    bool settled = false;
    for (auto it = line_messages.rbegin(); it != line_messages.rend() && !settled; ++it) {
      settled = !budget.add_older(std::move(*it));
    }
    if (settled) break;
  }
  return std::move(budget).finish();
}

}  // namespace

std::optional<std::filesystem::path> find_thread_file(HistoryFormat format,
                                                      std::string_view thread_id,
                                                      const std::filesystem::path& home) {
  thread_id = without_history_extension(thread_id);
  if (thread_id.empty()) return std::nullopt;
  std::optional<std::filesystem::path> found;
  // The first match in walking order wins, so the walk ends there: on a long history
  // that skips most folders.
  walk_files(format == HistoryFormat::kCodex ? home / ".codex" / "sessions"
                                             : home / ".claude" / "projects",
             [&](const std::filesystem::path& folder, std::string_view name) {
               const bool matches = format == HistoryFormat::kCodex
                                        ? name.find(thread_id) != std::string_view::npos
                                        : split_file_name(name).stem == thread_id;
               if (!matches || !quorvel::text::is_valid_utf8(name)) return WalkStep::kGoOn;
               found = folder / name;
               return WalkStep::kStop;
             });
  return found;
}

void walk_files(const std::filesystem::path& folder,
                const std::function<WalkStep(const std::filesystem::path& folder,
                                             std::string_view name)>& visit) {
  std::set<std::pair<dev_t, ino_t>> visited;
  // True once `visit` asked to stop.
  auto walk = [&](auto& self, const std::filesystem::path& current) -> bool {
    auto info = stat_following(current);
    // A folder met again through a symbolic link would be walked forever.
    if (!info || !visited.emplace(info->st_dev, info->st_ino).second) return false;
    auto entries = sorted_entries(current);
    if (!entries) return false;
    for (const auto& entry : *entries) {
      // Only links and entries of file systems that give no type cost a stat.
      const bool folder = entry.kind == EntryKind::kFolder ||
                          (entry.kind == EntryKind::kAskStat && is_folder(current / entry.name));
      const bool stop =
          folder ? self(self, current / entry.name) : visit(current, entry.name) == WalkStep::kStop;
      if (stop) return true;
    }
    return false;
  };
  walk(walk, folder);
}

std::vector<AgentMessage> list_thread_messages(std::string_view agent_id,
                                               std::string_view thread_id,
                                               const std::filesystem::path& home) {
  HistoryFormat format;
  if (agent_id == "claude") {
    format = HistoryFormat::kClaude;
  } else if (agent_id == "codex") {
    format = HistoryFormat::kCodex;
  } else {
    return {};
  }
  auto path = find_thread_file(format, thread_id, home);
  if (!path) return {};
  auto file = FileHandle::open_for_reading(*path);
  if (!file) return {};
  const std::string name = path->filename().native();
  if (format == HistoryFormat::kCodex && split_file_name(name).extension == "zst") {
    auto source = ZstdSource::create(file->fd());
    if (!source) return {};
    return read_forwards(format, *source);
  }
  return read_backwards(format, file->fd());
}

}  // namespace agentd::agent_projects
