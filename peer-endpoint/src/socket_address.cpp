#include "quorvel/peer/socket_address.hpp"

#include <charconv>

namespace quorvel::peer {

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(EndpointError::invalid_socket_address());
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(EndpointError::invalid_socket_address());
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(EndpointError::invalid_socket_address());
    }
  }
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::unexpected(EndpointError::invalid_socket_address());
  }
  std::error_code parse_error;
  auto address = asio::ip::make_address(std::string(host), parse_error);
  if (parse_error) return std::unexpected(EndpointError::invalid_socket_address());
  bool bracketed = text.front() == '[';
  if (address.is_v6() != bracketed) return std::unexpected(EndpointError::invalid_socket_address());
  return SocketAddress(address, static_cast<std::uint16_t>(port));
}

SocketAddress SocketAddress::unspecified(AddressFamily family, std::uint16_t port) {
  if (family == AddressFamily::ipv4) return SocketAddress(asio::ip::address_v4::any(), port);
  return SocketAddress(asio::ip::address_v6::any(), port);
}

std::string SocketAddress::to_string() const {
  auto address = endpoint_.address();
  if (address.is_v4()) return address.to_string() + ":" + std::to_string(port());
  return "[" + address.to_string() + "]:" + std::to_string(port());
}

std::strong_ordering SocketAddress::operator<=>(const SocketAddress& other) const {
  auto a = address();
  auto b = other.address();
  if (a.is_v4() != b.is_v4()) return a.is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_v4()) {
    if (auto c = a.to_v4().to_bytes() <=> b.to_v4().to_bytes(); c != 0) return c;
  } else {
    if (auto c = a.to_v6().to_bytes() <=> b.to_v6().to_bytes(); c != 0) return c;
    if (auto c = a.to_v6().scope_id() <=> b.to_v6().scope_id(); c != 0) return c;
  }
  return port() <=> other.port();
}

}  // namespace quorvel::peer
