/*
 * Opens UDP sockets and moves one between two states, Connected with a live socket and Closed with
 * what must outlast it. bind builds a Connected state step by step; close swaps it for a Closed
 * one that keeps the address and the last segment limits, so the getters still answer and rebind
 * knows where to bind again. Nothing here locks: the state must not change while another thread
 * reads it or uses a pointer or reference taken from it.
 */
#include "veyra/udp/socket_state.hpp"

#include <fmt/format.h>

#include "quorvel/log/log.hpp"
#include "quorvel/text/ip_endpoint.hpp"

namespace veyra::udp {
namespace {

using quorvel::text::endpoint_text;

quorvel::log::Logger& logger() {
  return quorvel::log::logger("veyra::udp");
}

IoError system_error(const std::error_code& code) {
  return IoError::from_system(code);
}

std::string error_debug(const std::error_code& code) {
  return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", code.value(),
                     kind_name(kind_of(code)), code.message());
}

}  // namespace

Result<SocketState> SocketState::bind(asio::any_io_executor executor, const Endpoint& address,
                                      System& system) {
  const auto family = quorvel::udp_io::family_of(address.address());
  const bool ipv6 = family == SocketFamily::ipv6;
  auto fd = system.open_socket(family);
  if (!fd) return std::unexpected(system_error(fd.error()));
  // From here on `fd` closes the half-made socket on every early return.
  if (auto set = system.set_recv_buffer_size(fd->get(), socket_buffer_bytes); !set) {
    // A refused buffer size is only logged: the socket goes on with the size the system gave it.
    logger().debug("failed to set recv_buffer_size to {}: {}", socket_buffer_bytes,
                   error_debug(set.error()));
  }
  if (auto set = system.set_send_buffer_size(fd->get(), socket_buffer_bytes); !set) {
    logger().debug("failed to set send_buffer_size to {}: {}", socket_buffer_bytes,
                   error_debug(set.error()));
  }
  // Has to come before the bind, since Linux refuses to change this option on a bound socket.
  if (ipv6) {
    if (auto set = system.set_v6_only(fd->get()); !set)
      return std::unexpected(system_error(set.error()));
  }
  if (auto bound = system.bind(fd->get(), address); !bound)
    return std::unexpected(system_error(bound.error()));
  if (auto set = system.set_non_blocking(fd->get()); !set)
    return std::unexpected(system_error(set.error()));

  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  // If assign fails, `fd` still owns the descriptor and closes it on return.
  socket.assign(ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd->get(), ec);
  if (ec) return std::unexpected(system_error(ec));
  fd->release();  // the asio socket owns it now
  // Tells asio the descriptor is already non-blocking, so that its waits never change it.
  socket.non_blocking(true, ec);
  if (ec) return std::unexpected(system_error(ec));

  auto state = quorvel::udp_io::UdpState::configure(socket.native_handle(), family);
  if (!state) return std::unexpected(system_error(state.error()));
  auto local = system.local_address(socket.native_handle());
  if (!local) return std::unexpected(system_error(local.error()));
  // Port 0 lets the system choose, so whatever port it gives is accepted; asking for 4433 and
  // getting 50210 is an error.
  if (address.port() != 0 && local->port() != address.port()) {
    return std::unexpected(IoError::wrong_port_bound(family, address.port(), local->port()));
  }
  // Keeps the reported address, not the requested one: after a bind to port 0 that got 50210, a
  // rebind asks for 50210 again.
  return SocketState(Connected{std::move(socket), *state, *local});
}

Result<SocketState::Connected*> SocketState::try_get_connected() {
  if (auto* c = connected()) return c;
  logger().warn("socket closed");
  return std::unexpected(IoError::socket_closed());
}

std::optional<asio::ip::udp::socket> SocketState::close() {
  auto* c = connected();
  if (!c) return std::nullopt;
  // Copied out before value_ is overwritten, which destroys the Connected that `c` points to.
  Closed closed{c->state.max_gso_segments(), c->state.gro_segments(), c->state.may_fragment(),
                c->addr};
  auto socket = std::move(c->socket);
  value_ = closed;
  return socket;
}

Result<> SocketState::rebind(asio::any_io_executor executor, System& system) {
  // A copy, because addr() returns a reference into the state that close() replaces.
  Endpoint address = addr();
  logger().debug("rebinding {}", endpoint_text(address));
  // The old socket must let go of the port before the new one asks for it.
  if (auto old = close()) {
    std::error_code ignored;
    old->close(ignored);
  }
  // On failure the state stays Closed with the same address, so a later call finds nothing to
  // close and tries the bind again.
  auto fresh = bind(std::move(executor), address, system);
  if (!fresh) {
    logger().debug("rebind failed, will retry on next attempt: {}", fresh.error().message);
    return std::unexpected(fresh.error());
  }
  value_ = std::move(fresh->value_);
  return {};
}

const Endpoint& SocketState::addr() const {
  // The explicit return type makes the lambda hand back a reference; a deduced one would copy and
  // leave it dangling.
  return std::visit([](const auto& v) -> const Endpoint& { return v.addr; }, value_);
}

std::size_t SocketState::max_gso_segments() const {
  if (auto* c = connected()) return std::max<std::size_t>(c->state.max_gso_segments(), 1);
  return std::get<Closed>(value_).last_max_gso_segments;
}

std::size_t SocketState::gro_segments() const {
  if (auto* c = connected()) return c->state.gro_segments();
  return std::get<Closed>(value_).last_gro_segments;
}

bool SocketState::may_fragment() const {
  if (auto* c = connected()) return c->state.may_fragment();
  return std::get<Closed>(value_).last_may_fragment;
}

std::string SocketState::debug_string() const {
  if (auto* c = connected()) {
    // native_handle() is not const in asio; the cast only serves to read the number.
    return fmt::format(
        "Connected {{ socket: {}, state: UdpState {{ max_gso_segments: {}, gro_segments: {}, "
        "may_fragment: {} }}, addr: {} }}",
        const_cast<asio::ip::udp::socket&>(c->socket).native_handle(), c->state.max_gso_segments(),
        c->state.gro_segments(), c->state.may_fragment(), endpoint_text(c->addr));
  }
  const auto& closed = std::get<Closed>(value_);
  return fmt::format(
      "Closed {{ last_max_gso_segments: {}, last_gro_segments: {}, last_may_fragment: {}, addr: {} "
      "}}",
      closed.last_max_gso_segments, closed.last_gro_segments, closed.last_may_fragment,
      endpoint_text(closed.addr));
}

}  // namespace veyra::udp
