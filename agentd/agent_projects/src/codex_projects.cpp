/*
 * Turns Codex state into projects with their threads attached, by two routes. The database route
 * reads projects and roots, then looks up the project of each thread row, and gives up as a whole
 * when a read fails. The state file route goes on with whatever it could read and adds projects
 * for threads whose folder belongs to none. Both routes keep a list of RootedProject beside the
 * list of AgentProject and use an index found in the first on the second, so the two must grow
 * together.
 */
#include <algorithm>

#include "agentd/agent_projects/codex_state.hpp"
#include "file_system.hpp"
#include "fixed_texts.hpp"
#include "history_time.hpp"
#include "json_access.hpp"
#include "project_merge.hpp"
#include "project_routes.hpp"
#include "quorvel/text/utf8.hpp"
#include "sqlite_reader.hpp"

namespace agentd::agent_projects {
namespace {

constexpr std::string_view kProjectsSql =
    "SELECT id, name, updated_at_ms FROM projects ORDER BY position, id";
// The order matters: the first absolute root becomes the project's path.
constexpr std::string_view kRootsSql =
    "SELECT path FROM project_roots WHERE project_id = ?1 ORDER BY position";
constexpr std::string_view kThreadProjectSql = "SELECT project_id FROM threads WHERE id = ?1";

// Moves the project's time forward if the thread's is later, so the order in which threads are
// attached does not affect it. The time is read before the thread is moved away.
void attach(AgentProject& project, AgentThread thread) {
  project.last_seen = later_of(project.last_seen, thread.updated_at);
  project.threads.push_back(std::move(thread));
}

// Relative paths are skipped, so an empty vector means the project has no usable root, whereas
// none means the read failed. The caller treats the two differently.
std::optional<std::vector<std::string>> absolute_roots(SqliteReader& db, std::string_view id) {
  auto statement = db.prepare(kRootsSql);
  if (!statement || !statement->bind_text(1, id)) return std::nullopt;
  std::vector<std::string> roots;
  for (;;) {
    const StepResult step = statement->step();
    if (step == StepResult::kDone) return roots;
    if (step == StepResult::kError) return std::nullopt;
    auto path = statement->text(0);
    if (!path) return std::nullopt;
    if (is_absolute_path(*path)) roots.push_back(std::move(*path));
  }
}

// The thread's project_id: an identifier, or an empty optional for NULL; none on failure,
// a thread without a row included.
std::optional<std::optional<std::string>> thread_project_id(SqliteReader& db,
                                                            std::string_view thread_id) {
  auto statement = db.prepare(kThreadProjectSql);
  if (!statement || !statement->bind_text(1, thread_id)) return std::nullopt;
  if (statement->step() != StepResult::kRow) return std::nullopt;
  if (statement->is_null(0)) return std::optional<std::string>();
  auto id = statement->text(0);
  if (!id) return std::nullopt;
  return std::optional<std::string>(std::move(*id));
}

// The position in `list` doubles as the position in the matching project list. If an id occurs
// twice, the first one wins.
std::optional<std::size_t> first_with_id(const std::vector<RootedProject>& list,
                                         std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> millis_member(const Json& value, std::string_view key) {
  auto millis = as_int64(member(value, key));
  return millis ? time_text_from_millis(*millis) : std::nullopt;
}

}  // namespace

std::optional<std::vector<AgentProject>> codex_database_projects(
    const std::filesystem::path& database, const std::filesystem::path& home) {
  auto db = SqliteReader::open(database, kCodexBusyTimeoutMs);
  if (!db) return std::nullopt;
  auto statement = db->prepare(kProjectsSql);
  if (!statement) return std::nullopt;
  std::vector<AgentProject> projects;
  std::vector<RootedProject> roots;  // in step with `projects`
  for (;;) {
    const StepResult step = statement->step();
    if (step == StepResult::kDone) break;
    if (step == StepResult::kError) return std::nullopt;
    auto id = statement->text(0);
    auto name = statement->text(1);
    auto updated_at_ms = statement->integer(2);
    if (!id || !name || !updated_at_ms) return std::nullopt;
    auto project_roots = absolute_roots(*db, *id);
    if (!project_roots) return std::nullopt;
    // Skips both lists, which keeps them in step. A thread that names this project by id will then
    // find no match and be left out as well.
    if (project_roots->empty()) continue;
    // The first root is copied here, before the next statement moves the whole vector away.
    projects.push_back(AgentProject{
        project_roots->front(), time_text_from_millis(*updated_at_ms), std::move(*name), {}});
    roots.push_back(RootedProject{std::move(*id), std::move(*project_roots)});
  }

  // codex_database_threads finds and opens the database itself, so `database` must be the path
  // codex_database_path gives for the same home. Otherwise a thread may have no row in `db`, which
  // fails the whole call.
  const ThreadIndex index = codex_thread_index(home);
  auto rows = codex_database_threads(home);
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    auto project_id = thread_project_id(*db, row.thread.id);
    if (!project_id) return std::nullopt;
    // A stored project id is final: with projects p1 and p2, "p2" gives 1, and an unlisted "p9"
    // gives nothing and drops the thread. The working directory decides only when the id is NULL.
    const auto chosen =
        *project_id ? first_with_id(roots, **project_id) : deepest_root_project(row.cwd, roots);
    if (!chosen) continue;
    if (auto entry = index.find(row.thread.id); entry != index.end()) {
      row.thread.title = entry->second.name;
    }
    attach(projects[*chosen], std::move(row.thread));
  }
  return projects;
}

std::vector<AgentProject> codex_global_state_projects(const std::filesystem::path& home) {
  // Stays null if the file is missing or malformed. That is not a failure, as projects can still
  // be made from the thread rows below.
  Json state = nullptr;
  if (auto text = read_whole_file(home / ".codex" / ".codex-global-state.json")) {
    if (auto parsed = parse_json_value(*text)) state = std::move(*parsed);
  }
  const ThreadIndex index = codex_thread_index(home);

  std::vector<RootedProject> entries;
  std::vector<AgentProject> projects;  // in step with `entries`
  if (const Json* local = member(state, "local-projects"); local && local->is_object()) {
    // Pointers into `state`, which must not change while they are in use. Sorting by key makes the
    // project order independent of the member order in the file.
    std::vector<const std::string*> keys;
    for (const auto& [key, value] : local->items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const std::string* key : keys) {
      const Json& value = local->at(*key);
      const Json* root_paths = member(value, "rootPaths");
      if (!root_paths || !root_paths->is_array()) continue;
      std::vector<std::string> roots;
      for (const Json& root : *root_paths) {
        if (root.is_string() && is_absolute_path(root.get_ref<const std::string&>())) {
          roots.push_back(root.get<std::string>());
        }
      }
      if (roots.empty()) continue;
      auto name = string_member(value, "name");
      // "createdAt" is consulted only when "updatedAt" is absent. An "updatedAt" that is present
      // but cannot be converted leaves the project without a time.
      auto last_seen = member(value, "updatedAt") ? millis_member(value, "updatedAt")
                                                  : millis_member(value, "createdAt");
      projects.push_back(AgentProject{roots.front(),
                                      std::move(last_seen),
                                      name && !name->empty() ? owned(name) : std::nullopt,
                                      {}});
      entries.push_back(RootedProject{*key, std::move(roots)});
    }
  }

  const Json* assignments = member(state, "thread-project-assignments");
  if (assignments && !assignments->is_object()) assignments = nullptr;
  // Gives none for a thread without an assignment, and also for one assigned to a project that was
  // skipped above for lack of absolute roots.
  auto assigned_entry = [&](std::string_view thread_id) -> std::optional<std::size_t> {
    auto project_id = string_member(member(assignments, thread_id), "projectId");
    return project_id ? first_with_id(entries, *project_id) : std::nullopt;
  };

  if (auto rows = codex_database_threads(home)) {
    for (auto& row : *rows) {
      AgentThread& thread = row.thread;
      // The name from the session index replaces the database title even when that title is not
      // blank. The placeholder is needed only for threads the index does not hold.
      if (auto entry = index.find(thread.id); entry != index.end()) {
        thread.title = entry->second.name;
      } else if (quorvel::text::trim_white_space(thread.title).empty()) {
        thread.title = fixed_text::kUnnamedThread;
      }
      auto chosen = assigned_entry(thread.id);
      // Unlike in the database route, an assignment to an unknown project is not final; the
      // working directory is tried next.
      if (!chosen) chosen = deepest_root_project(row.cwd, entries);
      if (!chosen) {
        if (!is_absolute_path(row.cwd)) continue;
        // Finds a project made for an earlier thread with the same working directory, so that
        // threads sharing a folder share one project.
        auto same_path = std::find_if(projects.begin(), projects.end(),
                                      [&](const AgentProject& p) { return p.path == row.cwd; });
        if (same_path != projects.end()) {
          chosen = static_cast<std::size_t>(same_path - projects.begin());
        } else {
          // The index of the element about to be added: with two projects it is 2, and both lists
          // then grow to three. The empty RootedProject is there only to keep them in step.
          chosen = projects.size();
          projects.push_back(AgentProject{row.cwd, std::nullopt, std::nullopt, {}});
          entries.push_back(RootedProject{});
        }
      }
      attach(projects[*chosen], std::move(thread));
    }
  } else if (assignments) {
    // Without database rows a thread is known only by its assignment, so there is no working
    // directory to fall back on and an unmatched thread is left out.
    std::vector<const std::string*> thread_ids;
    for (const auto& [key, value] : assignments->items()) thread_ids.push_back(&key);
    std::sort(thread_ids.begin(), thread_ids.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const std::string* thread_id : thread_ids) {
      auto chosen = assigned_entry(*thread_id);
      if (!chosen) continue;
      AgentThread thread{*thread_id, std::string(fixed_text::kUnnamedThread), std::nullopt,
                         "unknown"};
      if (auto entry = index.find(*thread_id); entry != index.end()) {
        thread.title = entry->second.name;
        thread.updated_at = entry->second.updated_at;
      }
      // Added without attach, so a time from the session index does not move the project's own
      // last_seen.
      projects[*chosen].threads.push_back(std::move(thread));
    }
  }
  return projects;
}

}  // namespace agentd::agent_projects
