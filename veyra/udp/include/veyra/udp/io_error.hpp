#pragma once
// The rebinding socket's failures: the system's error with the kind the error policies
// branch on, or one of the socket's own sentences.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "quorvel/udp_io/socket_family.hpp"

namespace veyra::udp {

using quorvel::udp_io::SocketFamily;

enum class ErrorKind {
  not_connected,          // ENOTCONN
  connection_reset,       // ECONNRESET
  connection_aborted,     // ECONNABORTED: Linux's word for a socket destroyed under us (ss -K)
  broken_pipe,            // EPIPE, and a socket that is closed
  would_block,            // EAGAIN
  address_in_use,         // EADDRINUSE
  address_not_available,  // EADDRNOTAVAIL
  cancelled,              // the waiting operation was cancelled
  other,
};

struct IoError {
  ErrorKind kind = ErrorKind::other;
  std::error_code code;  // the system's error; empty for the socket's own sentences
  std::string message;

  static IoError from_system(std::error_code code);
  // "socket closed", of kind broken pipe.
  static IoError socket_closed();
  // "wrong port bound: {V4|V6}: wanted: {} got {}", of kind other.
  static IoError wrong_port_bound(SocketFamily family, std::uint16_t wanted, std::uint16_t got);
  static IoError cancelled();

  bool operator==(const IoError&) const = default;
};

template <class T = void>
using Result = std::expected<T, IoError>;

ErrorKind kind_of(std::error_code code);
std::string_view kind_name(ErrorKind kind);

}  // namespace veyra::udp
