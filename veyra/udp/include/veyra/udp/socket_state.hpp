#pragma once
// What is under a rebinding socket at a given moment: a bound, reactor-registered socket
// with its batched I/O state, or the values it had when it was closed and the address to
// bind again.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstddef>
#include <string>
#include <variant>

#include "quorvel/udp_io/udp_state.hpp"
#include "veyra/udp/io_error.hpp"
#include "veyra/udp/system.hpp"

namespace veyra::udp {

// Asked of the kernel in each direction; it grants what net.core.rmem_max/wmem_max allow.
inline constexpr int socket_buffer_bytes = 0x700000;

class SocketState {
 public:
  struct Connected {
    asio::ip::udp::socket socket;
    quorvel::udp_io::UdpState state;
    Endpoint addr;  // as the system reports it
  };
  struct Closed {
    std::size_t last_max_gso_segments = 1;
    std::size_t last_gro_segments = 1;
    bool last_may_fragment = false;
    Endpoint addr;  // the address to bind again
  };

  // Creates, configures and binds a socket to `address`, registered with `executor`'s
  // reactor. A failing step closes the new socket and returns its error; a requested
  // port other than 0 must be the one bound.
  static Result<SocketState> bind(asio::any_io_executor executor, const Endpoint& address,
                                  System& system = System::real());

  // The connected parts, or the closed error (logged).
  Result<Connected*> try_get_connected();
  Connected* connected() { return std::get_if<Connected>(&value_); }
  const Connected* connected() const { return std::get_if<Connected>(&value_); }

  // Closes the socket (the state becomes Closed with its last values) and binds a new
  // one to the same address and port. On failure the state stays Closed.
  Result<> rebind(asio::any_io_executor executor, System& system);

  // Connected -> Closed; hands the socket over for the caller to close. Empty when closed.
  std::optional<asio::ip::udp::socket> close();

  // The address bound (connected) or to bind again (closed).
  const Endpoint& addr() const;
  std::size_t max_gso_segments() const;
  std::size_t gro_segments() const;
  bool may_fragment() const;

  std::string debug_string() const;

 private:
  explicit SocketState(Connected connected) : value_(std::move(connected)) {}
  std::variant<Connected, Closed> value_;
};

}  // namespace veyra::udp
