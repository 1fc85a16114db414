/*
 * Converts UDP endpoints to text and back, leaving the address itself to inet_ntop and inet_pton.
 * Brackets decide the family when parsing: a bracketed host is read as IPv6, any other as IPv4.
 * Malformed input gives an empty optional without a reason.
 */
#include "socket_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace agentd::store {

namespace {

// Decimal digits only, at most `limit`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value never grows far enough to overflow 64 bits. With
    // limit 65535, "65536" fails on its last digit; "00443" passes as 443.
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  if (::inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

std::optional<asio::ip::address_v6> parse_v6(std::string_view text) {
  std::uint32_t scope = 0;
  // The scope is cut off first because inet_pton does not accept one. "fe80::1%3" gives scope 3;
  // "fe80::1%" and "fe80::1%eth0" are refused, since only digits count.
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    auto parsed = parse_decimal(text.substr(percent + 1), UINT32_MAX);
    if (!parsed) return std::nullopt;
    scope = static_cast<std::uint32_t>(*parsed);
    text = text.substr(0, percent);
  }
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(bytes, scope);
}

}  // namespace

std::string socket_address_text(const asio::ip::udp::endpoint& address) {
  const auto port = std::to_string(address.port());
  if (address.address().is_v4()) {
    const auto bytes = address.address().to_v4().to_bytes();
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    return std::string(text) + ":" + port;
  }
  const auto v6 = address.address().to_v6();
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  std::string result = "[" + std::string(text);
  // Zero stands for no scope, which is also what parse_v6 yields without a percent sign, so the
  // two directions agree.
  if (v6.scope_id() != 0) result += "%" + std::to_string(v6.scope_id());
  return result + "]:" + port;
}

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For "[::]" the substr starts at the very end and yields an empty view, which is not ":", so
    // a missing port is refused without reading past the text.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Unbracketed IPv6 such as "::1:443" splits into "::1" and "443", and parse_v4 then refuses
    // the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto port_number = parse_decimal(port, 65535);
  if (!port_number) return std::nullopt;
  // Cannot lose bits: the limit above is the largest 16-bit value. Port 0 is accepted.
  const auto port_value = static_cast<unsigned short>(*port_number);
  if (v6) {
    auto address = parse_v6(host);
    if (!address) return std::nullopt;
    return asio::ip::udp::endpoint(*address, port_value);
  }
  auto address = parse_v4(host);
  if (!address) return std::nullopt;
  return asio::ip::udp::endpoint(*address, port_value);
}

}  // namespace agentd::store
