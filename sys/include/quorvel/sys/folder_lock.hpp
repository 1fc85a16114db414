#pragma once
// An exclusive lock on a folder, held while the object lives: a write lock (fcntl) on a
// lock file in it.
//
// The lock belongs to this process, not to the descriptor: a child spawned by this
// process holds a copy of every descriptor until its exec, and a lock that followed the
// descriptor (flock, open-file-description locks) would outlive a host killed in that
// moment and refuse the next one. Such a lock ends with the process, and a copy in a
// child neither holds it nor frees it. A second lock of the same file from within this
// process is refused as well (fcntl alone would grant it), also when the lock file was
// removed and made anew meanwhile, and a file another program holds with flock is
// refused too. Another process sees nothing of a removed lock file: the folder's other
// files must tell it (the host's store does).

#include <expected>
#include <filesystem>

#include "quorvel/sys/fd.hpp"

namespace quorvel::sys {

enum class FolderLockFailure {
  held,         // another holder has it
  unavailable,  // the lock file could not be opened or created
};

class FolderLock {
 public:
  // Locks `lock_file` (created with mode 0600 when absent) without waiting. May be called
  // from any thread.
  static std::expected<FolderLock, FolderLockFailure> acquire(
      const std::filesystem::path& lock_file);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileKey&) const = default;
  };

 private:
  explicit FolderLock(FileKey key) : key_(key), holds_(true) {}
  void release();

  FileKey key_;
  bool holds_ = false;
};

}  // namespace quorvel::sys
