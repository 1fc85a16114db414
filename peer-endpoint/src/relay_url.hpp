#pragma once
// Where a relay URL ("https://host[:port]/") leads: the host to resolve and check the
// certificate against, the TCP port, and the Host header the upgrade names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>

namespace quorvel::peer::detail {

struct RelayTarget {
  std::string host;                     // a DNS name, or an IP literal without brackets
  std::optional<asio::ip::address> ip;  // set when the host is an IP literal
  std::uint16_t port = 443;
  std::string host_header;  // the host (IPv6 in brackets) with ":port" unless it is 443
};

// Nothing for text that is not an https URL with a host and an empty or "/" path (no user
// name, query or fragment).
std::optional<RelayTarget> parse_relay_url(std::string_view url);

}  // namespace quorvel::peer::detail
