/*
 * Turns a relay URL into the host, port and Host header of a connection, or into nothing at the
 * first part that does not fit. The scheme is cut off first and the authority ends at the first
 * slash; its first character then tells a bracketed IPv6 literal from a name or IPv4 address. Both
 * branches only note the port text, which is checked once after them, and the Host header comes
 * last because it needs the final host and port.
 */
#include "relay_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvel::peer::detail {
namespace {

constexpr std::string_view scheme = "https://";

// Only `text` is lowered, so `prefix` has to be in lower case already.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "00443" gives 443, while "+443", "44x" and "0" are refused.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool valid_name(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::optional<RelayTarget> parse_relay_url(std::string_view url) {
  if (!starts_with_ignoring_case(url, scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // A query or fragment right after the host stays in the authority, where the host or port check
  // refuses it.
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;

  RelayTarget target;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]" `close` is 4, so the three characters from index 1 are taken: "::1".
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
    asio::error_code ec;
    auto ip = asio::ip::make_address_v6(target.host, ec);
    if (ec || ip.scope_id() != 0) return std::nullopt;
    target.ip = ip;
  } else {
    // An IPv6 address without brackets keeps a colon in its host part, which valid_name() refuses.
    auto colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      // Tells "host:" from "host": the first has an empty port and is refused, the second gets the
      // default.
      has_port = true;
    }
    if (!valid_name(target.host)) return std::nullopt;
    asio::error_code ec;
    auto ip = asio::ip::make_address_v4(target.host, ec);
    if (!ec) target.ip = ip;
    std::ranges::transform(target.host, target.host.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
  }
  if (has_port) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    target.port = *port;
  }
  target.host_header = target.ip && target.ip->is_v6() ? "[" + target.host + "]" : target.host;
  // Appended, not ":" + text: g++ 12 warns of an impossible memcpy size in that form.
  if (target.port != 443) {
    target.host_header += ':';
    target.host_header += std::to_string(target.port);
  }
  return target;
}

}  // namespace quorvel::peer::detail
