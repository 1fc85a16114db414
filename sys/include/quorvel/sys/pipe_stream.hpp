#pragma once
// The host's end of a pipe as an Asio stream for asynchronous reads and writes.

#include <asio.hpp>

#include "quorvel/sys/syscall.hpp"

namespace quorvel::sys {

// Takes ownership of `fd` and makes it non-blocking (the child's end is untouched).
SysResult<asio::posix::stream_descriptor> make_pipe_stream(asio::any_io_executor executor,
                                                           UniqueFd fd);

}  // namespace quorvel::sys
