#pragma once
// The URLs at which devices reach the pairing listener, for the invitation.

#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace agentd::pair_http {

// A public IPv4 address whose route tells the local address used to reach the internet.
// Nothing is sent to it: connecting a UDP socket only selects the route.
asio::ip::address_v4 default_route_probe();

// "http://127.0.0.1:<port>/pair", then "http://<local address>:<port>/pair" when the
// route to `route_probe` (port 80) leaves from an IPv4 address outside 127.0.0.0/8.
// Never fails: when the local address cannot be learned only the loopback URL is given.
// Makes its socket calls on the calling thread.
std::vector<std::string> advertise(std::uint16_t port,
                                   const asio::ip::address_v4& route_probe = default_route_probe());

}  // namespace agentd::pair_http
