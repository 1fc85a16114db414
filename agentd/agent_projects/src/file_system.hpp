#pragma once
// Thin read-only file-system helpers for the history readers; none throws.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/sys/fd.hpp"

namespace agentd::agent_projects {

// The entry names of a folder ("." and ".." left out) in ascending byte order, so that
// every reader walks the same order whatever the file system returns; none when the
// folder cannot be listed.
std::optional<std::vector<std::string>> sorted_entry_names(const std::filesystem::path& folder);

// What a folder listing says of an entry without a stat(2): a symbolic link, or an entry
// of a file system that does not tell, needs one to learn whether it is a folder.
enum class EntryKind { kFolder, kNotFolder, kAskStat };

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// The entries of a folder as sorted_entry_names gives their names, each with its kind.
std::optional<std::vector<FolderEntry>> sorted_entries(const std::filesystem::path& folder);

// stat(2), following symbolic links.
std::optional<struct stat> stat_following(const std::filesystem::path& path);

bool is_folder(const std::filesystem::path& path);

// A file name split the usual way: the extension is what follows the last ".", unless
// that dot begins the name ("x.tar.gz" is "x.tar" + "gz", ".jsonl" has no extension).
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;
};
NameParts split_file_name(std::string_view name);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// A regular file open for reading, closed on destruction.
class FileHandle {
 public:
  static std::optional<FileHandle> open_for_reading(const std::filesystem::path& path);
  int fd() const { return fd_.get(); }

 private:
  explicit FileHandle(quorvel::sys::UniqueFd fd) : fd_(std::move(fd)) {}
  quorvel::sys::UniqueFd fd_;
};

}  // namespace agentd::agent_projects
