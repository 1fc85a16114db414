/*
 * Wraps POSIX directory, stat and read calls so that failure comes back as an empty optional.
 * Folder listings are sorted here once, and sorted_entry_names is built on sorted_entries. Reading
 * a file goes through FileHandle, which accepts regular files only and owns the descriptor until
 * it is destroyed.
 */
#include "file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "quorvel/sys/file_io.hpp"

namespace agentd::agent_projects {

namespace {

// For a symbolic link the listing gives the type of the link itself, not of its target, so the
// answer is left to stat.
EntryKind kind_of(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
    case DT_UNKNOWN:
      return EntryKind::kAskStat;
    default:
      return EntryKind::kNotFolder;
  }
}

}  // namespace

std::optional<std::vector<FolderEntry>> sorted_entries(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::vector<FolderEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    // Points into the dirent, which the next readdir may overwrite, hence the copy into the entry.
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), kind_of(entry->d_type)});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<std::vector<std::string>> sorted_entry_names(const std::filesystem::path& folder) {
  auto entries = sorted_entries(folder);
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

std::optional<struct stat> stat_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// A link to a folder counts as one; a dangling link does not, because stat fails on it.
bool is_folder(const std::filesystem::path& path) {
  auto info = stat_following(path);
  return info && S_ISDIR(info->st_mode);
}

// The parts are views into `name`, which must outlive them. "a." has an empty extension, not a
// missing one.
NameParts split_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<FileHandle> FileHandle::open_for_reading(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted under a history name cannot hold the caller
  // forever; only regular files are read (O_NONBLOCK does not affect their reads).
  auto fd = quorvel::sys::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  // The handle owns the descriptor from here on, so the return below closes it. Checking the
  // descriptor and not the path ensures that the file checked is the file read.
  FileHandle file(std::move(*fd));
  auto info = quorvel::sys::file_status(file.fd());
  if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
  return file;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto file = FileHandle::open_for_reading(path);
  if (!file) return std::nullopt;
  std::string content;
  std::array<std::byte, 65536> buffer;
  for (;;) {
    auto n = quorvel::sys::read_some(file->fd(), buffer);
    // An error part way discards what was read so far, so a caller never gets a truncated file as
    // a whole one.
    if (!n) return std::nullopt;
    if (*n == 0) return content;
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace agentd::agent_projects
