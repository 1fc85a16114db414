/*
 * Sorts raw system error codes into the kinds that error_policy branches on, and builds the
 * IoError values the socket code returns. from_system classifies a code through kind_of, while the
 * other factories set the kind themselves and write their own message.
 */
#include "veyra/udp/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace veyra::udp {

ErrorKind kind_of(std::error_code code) {
  // The switch compares errno numbers, which mean something only in these two categories; a code
  // from elsewhere that happens to equal EPIPE must not pass for a broken pipe.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return ErrorKind::other;
  }
  switch (code.value()) {
    case ENOTCONN:
      return ErrorKind::not_connected;
    case ECONNRESET:
      return ErrorKind::connection_reset;
    case ECONNABORTED:
      return ErrorKind::connection_aborted;
    case EPIPE:
      return ErrorKind::broken_pipe;
    case EAGAIN:
      return ErrorKind::would_block;
    case EADDRINUSE:
      return ErrorKind::address_in_use;
    case EADDRNOTAVAIL:
      return ErrorKind::address_not_available;
    case ECANCELED:
      return ErrorKind::cancelled;
    default:
      return ErrorKind::other;
  }
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_connected:
      return "not connected";
    case ErrorKind::connection_reset:
      return "connection reset";
    case ErrorKind::connection_aborted:
      return "connection aborted";
    case ErrorKind::broken_pipe:
      return "broken pipe";
    case ErrorKind::would_block:
      return "would block";
    case ErrorKind::address_in_use:
      return "address in use";
    case ErrorKind::address_not_available:
      return "address not available";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::other:
      return "other";
  }
  // Reached only by a value outside the enumerators, for which the switch has no case.
  return "other";
}

IoError IoError::from_system(std::error_code code) {
  return IoError{kind_of(code), code, code.message()};
}

IoError IoError::socket_closed() {
  // The code stays empty and would test as success, so callers have to judge this error by its
  // kind or message.
  return IoError{ErrorKind::broken_pipe, {}, "socket closed"};
}

IoError IoError::wrong_port_bound(SocketFamily family, std::uint16_t wanted, std::uint16_t got) {
  return IoError{ErrorKind::other,
                 {},
                 fmt::format("wrong port bound: {}: wanted: {} got {}",
                             family == SocketFamily::ipv6 ? "V6" : "V4", wanted, got)};
}

IoError IoError::cancelled() {
  return IoError{ErrorKind::cancelled, std::make_error_code(std::errc::operation_canceled),
                 "operation cancelled"};
}

}  // namespace veyra::udp
