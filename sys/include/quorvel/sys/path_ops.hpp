#pragma once
// Calls on paths and on the entries of an open folder, for code that must tell one
// failure from another (a missing entry is not an error to every caller).

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// lstat(2): the entry itself, a symbolic link not followed. A missing entry gives
// std::errc::no_such_file_or_directory.
SysResult<struct stat> link_status(const std::filesystem::path& path);
// unlink(2). A missing entry gives std::errc::no_such_file_or_directory.
SysResult<> remove_file(const std::filesystem::path& path);
// chmod(2).
SysResult<> set_path_mode(const std::filesystem::path& path, mode_t mode);

// The names in the folder open as `folder` (O_DIRECTORY), "." and ".." left out, in the
// kernel's order. `folder` stays open and its own offset is not moved.
SysResult<std::vector<std::string>> folder_entry_names(int folder);
// fstatat(2) of `name` in `folder`, a symbolic link not followed.
SysResult<struct stat> link_status_at(int folder, const std::string& name);
// fchmodat(2) of `name` in `folder`.
SysResult<> set_mode_at(int folder, const std::string& name, mode_t mode);

}  // namespace quorvel::sys
