/*
 * Parses, prints and orders socket addresses, each a wrapper around one asio endpoint; text goes
 * through the shared endpoint helpers.
 */
#include "quorvel/peer/socket_address.hpp"

#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::peer {

// Addresses reach the endpoint's parser from command lines, where a person may name the
// interface of a link-local address.
Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  auto endpoint =
      text::parse_endpoint<asio::ip::udp>(text, text::ZoneSyntax::index_or_interface_name);
  if (!endpoint) return std::unexpected(EndpointError::invalid_socket_address());
  return SocketAddress(*endpoint);
}

SocketAddress SocketAddress::unspecified(AddressFamily family, std::uint16_t port) {
  if (family == AddressFamily::ipv4) return SocketAddress(asio::ip::address_v4::any(), port);
  return SocketAddress(asio::ip::address_v6::any(), port);
}

std::string SocketAddress::to_string() const {
  return text::endpoint_text(endpoint_);
}

// Orders by family, then address, scope and port, so addresses that differ only in scope stay
// distinct. An IPv4-mapped IPv6 address counts as IPv6 and never equals its IPv4 form.
std::strong_ordering SocketAddress::operator<=>(const SocketAddress& other) const {
  auto a = address();
  auto b = other.address();
  if (a.is_v4() != b.is_v4())
    return a.is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_v4()) {
    if (auto c = a.to_v4().to_bytes() <=> b.to_v4().to_bytes(); c != 0) return c;
  } else {
    if (auto c = a.to_v6().to_bytes() <=> b.to_v6().to_bytes(); c != 0) return c;
    if (auto c = a.to_v6().scope_id() <=> b.to_v6().scope_id(); c != 0) return c;
  }
  return port() <=> other.port();
}

}  // namespace quorvel::peer
