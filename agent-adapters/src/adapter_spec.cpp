/*
 * Builds the table of agent tools by looking for each tool's file in an environment's folders, and
 * turns a table entry into a command ready to spawn. discover_specs goes through table_entry,
 * find_executable, search_folders and is_executable; command later takes a finished spec and
 * derives the child's PATH from its executable. Nothing is cached between calls, so each search
 * sees the folders as they are at that moment. File-system errors are taken as error codes and
 * read as "nothing here", not thrown.
 */
#include "agent_adapters/adapter_spec.hpp"

#include <signal.h>

#include <algorithm>
#include <climits>

#include "quorvel/sys/syscall.hpp"

namespace agent_adapters {
namespace {

namespace fs = std::filesystem;
using quorvel::sys::Environment;

// PATH split at every ":", an empty piece giving an empty folder.
std::vector<fs::path> split_path_variable(const std::string& text) {
  std::vector<fs::path> folders;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    // Without a further colon, npos - start still exceeds what is left, so substr takes the tail:
    // "/a::/b" gives "/a", "", "/b", and an empty text gives one empty folder.
    folders.emplace_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return folders;
}

std::vector<fs::path> node_version_folders(const fs::path& home) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm/versions/node", ec);
  // A home without this folder ends here with an empty list, and the rest of the search order
  // stands.
  if (ec) return folders;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    folders.push_back(it->path() / "bin");
  }
  // Component by component, byte by byte; all share one parent, so this is the
  // descending byte order of the entry names (v9.11.2 before v20.11.1).
  std::stable_sort(folders.begin(), folders.end());
  std::reverse(folders.begin(), folders.end());
  return folders;
}

AdapterSpec table_entry(std::string id, std::string name, std::vector<std::string> args,
                        const Environment& environment) {
  AdapterSpec spec;
  // This has to come before id is moved from. The fallback is a relative path, which probe refuses
  // as not absolute and reports as "not_found".
  spec.executable = find_executable(id, environment).value_or(fs::path(id));
  spec.id = std::move(id);
  spec.name = std::move(name);
  spec.args = std::move(args);
  return spec;
}

}  // namespace

std::vector<fs::path> search_folders(const Environment& environment) {
  std::vector<fs::path> folders;
  if (auto path = environment.get("PATH")) folders = split_path_variable(*path);
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    folders.emplace_back(fixed);
  }
  if (auto home = environment.get("HOME")) {
    folders.push_back(fs::path(*home) / ".local/bin");
    folders.push_back(fs::path(*home) / ".cargo/bin");
    for (auto& folder : node_version_folders(*home)) folders.push_back(std::move(folder));
  }
  return folders;
}

std::optional<fs::path> find_executable(std::string_view file_name) {
  return find_executable(file_name, Environment::current());
}

std::optional<fs::path> find_executable(std::string_view file_name,
                                        const Environment& environment) {
  for (const auto& folder : search_folders(environment)) {
    // An empty folder leaves just the file name, which is resolved against the current folder.
    fs::path candidate = folder / fs::path(file_name);
    if (is_executable(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_executable(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  using fs::perms;
  // The mode bits are tested, not whether this process may run the file: mode 0100 passes whoever
  // owns it.
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) !=
         perms::none;
}

std::vector<AdapterSpec> discover_specs() {
  return discover_specs(Environment::current());
}

std::vector<AdapterSpec> discover_specs(const Environment& environment) {
  std::vector<AdapterSpec> specs;
  specs.push_back(table_entry(
      "claude", "Claude Code",
      {"--print", "--input-format", "stream-json", "--output-format", "stream-json"}, environment));
  specs.push_back(table_entry("codex", "Codex CLI", {"app-server", "--stdio"}, environment));
  specs.push_back(table_entry("mirel", "Mirel", {}, environment));
  return specs;
}

quorvel::sys::Command command(const AdapterSpec& spec) {
  return command(spec, Environment::current());
}

quorvel::sys::Command command(const AdapterSpec& spec, Environment environment) {
  quorvel::sys::Command command;
  command.program = spec.executable.string();
  fs::path folder = spec.executable.parent_path();
  const std::string folder_text = folder.string();
  // A folder holding ":" cannot go onto PATH; the child then keeps the host's PATH.
  if (!folder.empty() && folder.is_absolute() && folder_text.find(':') == std::string::npos) {
    // A PATH that is set but empty still adds the colon: "/opt/tools:" instead of "/opt/tools" for
    // an unset one.
    auto host_path = environment.get("PATH");
    environment.set("PATH", host_path ? folder_text + ":" + *host_path : folder_text);
  }
  command.environment = std::move(environment);
  return command;
}

void terminate_group(std::optional<std::uint32_t> pid) {
  // A larger value would turn negative in the cast to pid_t and no longer name the group.
  if (!pid || *pid > static_cast<std::uint32_t>(INT_MAX)) return;
  (void)quorvel::sys::signal_group(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace agent_adapters
