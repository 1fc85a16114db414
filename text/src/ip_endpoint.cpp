#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::text {

SocketAddress socket_address_of(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return SocketAddressV4{address.to_v4().to_bytes(), port};
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  Ipv6Pieces pieces{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  return SocketAddressV6{pieces, static_cast<std::uint32_t>(v6.scope_id()), port};
}

asio::ip::address ip_address_of(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address)) {
    return asio::ip::address_v4(v4->address);
  }
  const auto& v6 = std::get<SocketAddressV6>(address);
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < v6.address.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(v6.address[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(v6.address[i] & 0xFF);
  }
  return asio::ip::address_v6(bytes, v6.zone);
}

std::uint16_t port_of(const SocketAddress& address) {
  return std::visit([](const auto& a) { return a.port; }, address);
}

}  // namespace quorvel::text
