/*
 * Puts a descriptor into non-blocking mode and hands it to an asio stream, which owns and closes
 * it from then on.
 */
#include "quorvel/sys/pipe_stream.hpp"

namespace quorvel::sys {

SysResult<asio::posix::stream_descriptor> make_pipe_stream(asio::any_io_executor executor,
                                                           UniqueFd fd) {
  if (auto made = set_non_blocking(fd.get()); !made) return std::unexpected(made.error());
  return asio::posix::stream_descriptor(executor, fd.release());
}

}  // namespace quorvel::sys
