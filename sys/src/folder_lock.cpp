#include "quorvel/sys/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "quorvel/sys/file_io.hpp"

namespace quorvel::sys {
namespace {

// The lock files this process holds. A process's fcntl locks on a file end when it closes
// any descriptor of that file, so once a file is held here no other descriptor of it may
// be opened and closed: a second acquire is answered from this table before it opens.
struct HeldFile {
  FolderLock::FileKey key;
  // The folder the file is in: a second lock file made there after the first was
  // removed does not make the folder free.
  FolderLock::FileKey folder;
  // The holder's descriptor, and any opened for the same file by a racing rename;
  // closed together when the holder lets go.
  std::vector<UniqueFd> descriptors;
};

std::mutex held_mutex;
std::vector<HeldFile> held_files;  // guarded by held_mutex

HeldFile* held(FolderLock::FileKey key) {
  auto it = std::find_if(held_files.begin(), held_files.end(),
                         [&](const HeldFile& file) { return file.key == key; });
  return it == held_files.end() ? nullptr : &*it;
}

bool folder_held(FolderLock::FileKey folder) {
  return std::any_of(held_files.begin(), held_files.end(),
                     [&](const HeldFile& file) { return file.folder == folder; });
}

FolderLock::FileKey key_of(const struct stat& info) {
  return FolderLock::FileKey{info.st_dev, info.st_ino};
}

bool retried(int result) {
  return result != 0 && errno == EINTR;
}

}  // namespace

std::expected<FolderLock, FolderLockFailure> FolderLock::acquire(
    const std::filesystem::path& lock_file) {
  std::lock_guard guard(held_mutex);
  struct stat info {};
  if (::stat(lock_file.c_str(), &info) == 0 && held(key_of(info))) {
    return std::unexpected(FolderLockFailure::held);
  }
  const std::filesystem::path folder_path =
      lock_file.has_parent_path() ? lock_file.parent_path() : std::filesystem::path(".");
  struct stat folder_info {};
  if (::stat(folder_path.c_str(), &folder_info) != 0) {
    return std::unexpected(FolderLockFailure::unavailable);
  }
  const FileKey folder = key_of(folder_info);
  if (folder_held(folder)) return std::unexpected(FolderLockFailure::held);
  auto fd = open_file(lock_file, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(FolderLockFailure::unavailable);
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(FolderLockFailure::unavailable);
  const FileKey key = key_of(info);
  if (HeldFile* same = held(key)) {
    // The path came to name a held file after the check above; closing this descriptor
    // would end that holder's lock.
    same->descriptors.push_back(std::move(*fd));
    return std::unexpected(FolderLockFailure::held);
  }

  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // from the start, l_len 0: the whole file
  int locked;
  do {
    locked = ::fcntl(fd->get(), F_SETLK, &whole);
  } while (retried(locked));
  if (locked != 0) {
    return std::unexpected(errno == EACCES || errno == EAGAIN ? FolderLockFailure::held
                                                              : FolderLockFailure::unavailable);
  }
  // A holder that locks with flock (the flock tool) keeps us out as well. The probe is let
  // go at once: held, it would follow the descriptor into our children.
  int probed;
  do {
    probed = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (retried(probed));
  if (probed != 0) {
    return std::unexpected(errno == EWOULDBLOCK ? FolderLockFailure::held
                                                : FolderLockFailure::unavailable);
  }
  (void)::flock(fd->get(), LOCK_UN);

  HeldFile entry{key, folder, {}};
  entry.descriptors.push_back(std::move(*fd));
  held_files.push_back(std::move(entry));
  return FolderLock(key);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : key_(other.key_), holds_(std::exchange(other.holds_, false)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = other.key_;
    holds_ = std::exchange(other.holds_, false);
  }
  return *this;
}

FolderLock::~FolderLock() {
  release();
}

void FolderLock::release() {
  if (!std::exchange(holds_, false)) return;
  std::lock_guard guard(held_mutex);
  std::erase_if(held_files, [&](const HeldFile& file) { return file.key == key_; });
}

}  // namespace quorvel::sys
