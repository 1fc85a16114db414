#pragma once
// Socket addresses in their standard textual form: "0.0.0.0:443" for IPv4,
// "[::]:443" for IPv6 ("[fe80::1%3]:443" with a numeric scope).

#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

namespace agentd::store {

std::string socket_address_text(const asio::ip::udp::endpoint& address);
std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace agentd::store
