// Whether another process has the database open, told by SQLite's own lock on its
// write-ahead-log index (the "-shm" file).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agentd/store/store.hpp"

namespace agentd::store {
namespace {

// The index file's "dead man switch" byte: each connection that has the index open holds
// a read lock on it (SQLite's unix VFS, the write-ahead-log index format).
constexpr off_t kIndexInUseByte = 128;

}  // namespace

StoreUse Store::use_elsewhere(const std::filesystem::path& path) {
  auto index = path;
  index += "-shm";
  int fd;
  do {
    fd = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? StoreUse::unused : StoreUse::unknown;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kIndexInUseByte;
  probe.l_len = 1;
  const int asked = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (asked != 0) return StoreUse::unknown;
  return probe.l_type == F_UNLCK ? StoreUse::unused : StoreUse::open_elsewhere;
}

}  // namespace agentd::store
