/*
 * Wraps POSIX file calls so that a failed call comes back as an error code taken from errno. The
 * _some functions make one successful call and may move fewer bytes than asked, while read_full,
 * read_full_at and write_all loop over such calls until the span is used up. Both single writes go
 * through write_once, and a caller told resource_unavailable_try_again can use wait_writable
 * before it tries again.
 */
#include "quorvel/sys/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::sys {
namespace {

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::system_category()));
}

// One write call, retried while the kernel interrupts it before it wrote anything; a
// descriptor that takes nothing now gives resource_unavailable_try_again.
template <class Write>
SysResult<std::size_t> write_once(Write write) {
  for (;;) {
    const ssize_t n = write();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return last_error();
  }
}

}  // namespace

SysResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<struct stat> file_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return last_error();
  return info;
}

SysResult<> set_mode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return last_error();
  return {};
}

SysResult<std::size_t> read_some(int fd, std::span<std::byte> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// A count below out.size() means the input ended early. An error replaces the count, so bytes
// already read into `out` are not reported.
SysResult<std::size_t> read_full(int fd, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(fd, out.subspan(done));
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

SysResult<std::string> read_line(int fd, std::size_t limit) {
  std::string line;
  for (;;) {
    // One byte per call keeps the descriptor exactly behind the newline; a larger read would
    // swallow part of what follows.
    std::byte byte{};
    auto n = read_some(fd, std::span(&byte, 1));
    if (!n) return std::unexpected(n.error());
    // End of input also ends a line, so an empty result can mean an empty line or no more data.
    if (*n == 0 || byte == std::byte{'\n'}) return line;
    // Tested after the newline, so a line of exactly `limit` bytes passes: with limit 3, "abc\n"
    // gives "abc", but "abcd" fails at 'd', which has then been consumed.
    if (line.size() == limit) return std::unexpected(std::make_error_code(std::errc::message_size));
    line.push_back(static_cast<char>(byte));
  }
}

SysResult<std::string> read_first_line(const std::filesystem::path& path, std::size_t limit) {
  auto fd = open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return read_line(fd->get(), limit);
}

// pread takes its own offset and leaves the descriptor's position alone, so reads here do not
// disturb read_some on the same descriptor.
SysResult<std::size_t> read_full_at(int fd, std::span<std::byte> out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

SysResult<std::size_t> write_some(int fd, std::span<const std::byte> data) {
  return write_once([&] { return ::write(fd, data.data(), data.size()); });
}

SysResult<std::size_t> write_some_now(int fd, std::span<const std::byte> data) {
  iovec piece{const_cast<std::byte*>(data.data()), data.size()};
  // Offset -1 means the current file position, which advances as with write. RWF_NOWAIT asks for
  // no blocking in this one call, whatever mode the descriptor is in.
  return write_once([&] { return ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
}

// After an error the caller cannot tell how much was written; a non-blocking descriptor that fills
// up midway ends the loop this way too.
SysResult<> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  return {};
}

SysResult<> sync_file(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

SysResult<> wait_writable(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  for (;;) {
    // The wait has no time limit. poll also returns for an error or hangup, so success means only
    // that the next write will not wait.
    if (::poll(&ready, 1, -1) >= 0) return {};
    if (errno != EINTR) return last_error();
  }
}

}  // namespace quorvel::sys
