#include "quorvel/sys/path_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

}  // namespace

SysResult<struct stat> link_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  return info;
}

SysResult<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

SysResult<> set_path_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return last_error();
  return {};
}

SysResult<std::vector<std::string>> folder_entry_names(int folder) {
  // readdir takes over the descriptor it is given and moves its offset: it gets a
  // fresh open of the same folder.
  const int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return last_error();
  DIR* listing = ::fdopendir(own);
  if (!listing) {
    auto failed = last_error();
    ::close(own);
    return failed;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir reports the end and a failure alike with null; only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return std::unexpected(std::error_code(read_error, std::system_category()));
  return names;
}

SysResult<struct stat> link_status_at(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return info;
}

SysResult<> set_mode_at(int folder, const std::string& name, mode_t mode) {
  if (::fchmodat(folder, name.c_str(), mode, 0) != 0) return last_error();
  return {};
}

}  // namespace quorvel::sys
