#pragma once
// An exclusive lock on a folder, held while the object lives: flock on a lock file in
// it. flock belongs to the open file description, so a second lock of the same folder
// fails also from within this process (an fcntl lock would not).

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
  // Locks `lock_file` (created with mode 0600 when absent) without waiting.
  static std::expected<FolderLock, FolderLockFailure> acquire(
      const std::filesystem::path& lock_file);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace quorvel::sys
