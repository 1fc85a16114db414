#pragma once
// An IP socket address with the standard text form: a.b.c.d:port or [v6]:port.
// Ordered IPv4 before IPv6, then by address bytes, then by port.

#include <asio/ip/udp.hpp>

#include <compare>
#include <string>
#include <string_view>

#include "quorvel/peer/error.hpp"

namespace quorvel::peer {

enum class AddressFamily { ipv4, ipv6 };

class SocketAddress {
 public:
  SocketAddress() = default;
  explicit SocketAddress(asio::ip::udp::endpoint endpoint) : endpoint_(endpoint) {}
  SocketAddress(asio::ip::address address, std::uint16_t port) : endpoint_(address, port) {}

  static Result<SocketAddress> parse(std::string_view text);
  static SocketAddress unspecified(AddressFamily family, std::uint16_t port = 0);

  const asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
  asio::ip::address address() const { return endpoint_.address(); }
  std::uint16_t port() const { return endpoint_.port(); }
  AddressFamily family() const {
    return endpoint_.address().is_v4() ? AddressFamily::ipv4 : AddressFamily::ipv6;
  }
  std::string to_string() const;

  std::strong_ordering operator<=>(const SocketAddress& other) const;
  bool operator==(const SocketAddress& other) const { return (*this <=> other) == 0; }

 private:
  asio::ip::udp::endpoint endpoint_;
};

}  // namespace quorvel::peer
