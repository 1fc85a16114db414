#pragma once
// Files through the kernel under the EINTR rule: a call the kernel interrupted before it
// did anything is retried, every other failure is returned. Descriptors opened here are
// close-on-exec.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// open(2) with O_CLOEXEC added to `flags`; `mode` applies with O_CREAT.
SysResult<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
SysResult<struct stat> file_status(int fd);
// fchmod(2).
SysResult<> set_mode(int fd, mode_t mode);

// One read(2): the count read, 0 at the end.
SysResult<std::size_t> read_some(int fd, std::span<std::byte> out);
// read(2) until `out` is full or the end: the count read.
SysResult<std::size_t> read_full(int fd, std::span<std::byte> out);
// pread(2) at `offset` until `out` is full or the end: the count read.
SysResult<std::size_t> read_full_at(int fd, std::span<std::byte> out, std::uint64_t offset);

// The bytes before the first line feed (or the end) of `fd`, read one at a time so that
// nothing after the line is taken from a pipe or terminal; std::errc::message_size when
// the line holds more than `limit` bytes.
SysResult<std::string> read_line(int fd, std::size_t limit);
// The first line of the file at `path`, as read_line gives it.
SysResult<std::string> read_first_line(const std::filesystem::path& path, std::size_t limit);

// One write(2): the count written. A non-blocking descriptor that takes nothing now
// gives std::errc::resource_unavailable_try_again.
SysResult<std::size_t> write_some(int fd, std::span<const std::byte> data);
// One write that never waits, whatever the descriptor's flags (pwritev2 with RWF_NOWAIT):
// the count written; std::errc::resource_unavailable_try_again when it would have to wait
// for room, std::errc::operation_not_supported for a descriptor that cannot tell (a
// terminal, some file systems).
SysResult<std::size_t> write_some_now(int fd, std::span<const std::byte> data);
// write(2) until all of `data` is written.
SysResult<> write_all(int fd, std::span<const std::byte> data);
SysResult<> sync_file(int fd);
// Waits until `fd` can take a write (poll(2), no time limit).
SysResult<> wait_writable(int fd);

}  // namespace quorvel::sys
