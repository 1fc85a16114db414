#include "quorvel/sys/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "quorvel/sys/file_io.hpp"

namespace quorvel::sys {

std::expected<FolderLock, FolderLockFailure> FolderLock::acquire(
    const std::filesystem::path& lock_file) {
  auto fd = open_file(lock_file, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(FolderLockFailure::unavailable);
  int locked;
  do {
    locked = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return std::unexpected(errno == EWOULDBLOCK ? FolderLockFailure::held
                                                : FolderLockFailure::unavailable);
  }
  return FolderLock(std::move(*fd));
}

}  // namespace quorvel::sys
