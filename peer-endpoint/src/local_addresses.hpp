#pragma once
// The machine's interface addresses, for the endpoint's direct addresses.

#include <vector>

#include <asio/ip/address.hpp>

namespace quorvel::peer::detail {

// Addresses of interfaces that are up, without loopback and IPv6 link-local addresses.
std::vector<asio::ip::address> local_interface_addresses();

}  // namespace quorvel::peer::detail
