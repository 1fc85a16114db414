#pragma once
// The socket-address text of ip_text.hpp for Asio's UDP and TCP endpoints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/basic_endpoint.hpp>

#include "quorvel/text/ip_text.hpp"

namespace quorvel::text {

SocketAddress socket_address_of(const asio::ip::address& address, std::uint16_t port);
asio::ip::address ip_address_of(const SocketAddress& address);
std::uint16_t port_of(const SocketAddress& address);

template <class Protocol>
std::string endpoint_text(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  return format_socket_address(socket_address_of(endpoint.address(), endpoint.port()));
}

template <class Protocol>
std::optional<asio::ip::basic_endpoint<Protocol>> parse_endpoint(
    std::string_view text, ZoneSyntax zones = ZoneSyntax::index) {
  auto address = parse_socket_address(text, zones);
  if (!address) return std::nullopt;
  return asio::ip::basic_endpoint<Protocol>(ip_address_of(*address), port_of(*address));
}

}  // namespace quorvel::text
