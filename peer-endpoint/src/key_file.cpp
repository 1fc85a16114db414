#include "quorvel/peer/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::peer {
namespace {

std::string failure(const std::string& path, const char* what) {
  return "Could not " + std::string(what) + " the key file " + path + ": " + std::strerror(errno);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<SecretKey, std::string> load_or_create_key_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(failure(path, "create"));
    auto key = SecretKey::generate();
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key.seed().data(), key.seed().size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return std::unexpected(failure(path, "write"));
    }
    return key;
  }
  if (fd < 0) return std::unexpected(failure(path, "open"));
  SecretKey::Bytes seed{};
  std::uint8_t extra = 0;
  std::size_t got = 0;
  while (got < seed.size()) {
    ssize_t n = ::read(fd, seed.data() + got, seed.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bool longer = ::read(fd, &extra, 1) > 0;
  ::close(fd);
  if (got != seed.size() || longer) {
    return std::unexpected("The key file " + path + " does not hold a 32-byte key.");
  }
  SecretKey key(seed);
  std::memset(seed.data(), 0, seed.size());
  return key;
}

}  // namespace quorvel::peer
