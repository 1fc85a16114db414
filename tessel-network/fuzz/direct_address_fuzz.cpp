// Socket-address text: whatever parses comes back the same from its own canonical text,
// which is a fixed point; the addresses agree with the C library's inet_pton, both ways
// for the plain shapes it reads; the canonical text keeps RFC 5952's rules; and the URL
// host parser's IPv6 reads back its own serializations.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/text/ip_text.hpp"
#include "tessel_network/peer_network.hpp"

namespace {

using namespace quorvel::text;
using tessel_network::canonical_direct_address;

bool same(const SocketAddress& a, const SocketAddress& b) {
  if (a.index() != b.index()) return false;
  if (const auto* v4 = std::get_if<SocketAddressV4>(&a)) {
    const auto& other = std::get<SocketAddressV4>(b);
    return v4->address == other.address && v4->port == other.port;
  }
  const auto& v6 = std::get<SocketAddressV6>(a);
  const auto& other = std::get<SocketAddressV6>(b);
  return v6.address == other.address && v6.zone == other.zone && v6.port == other.port;
}

// The C library reads up to a NUL byte; such text is no address for either side.
std::optional<Ipv4Bytes> libc_ipv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Ipv4Bytes bytes{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<Ipv6Pieces> libc_ipv6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::uint8_t bytes[16];
  if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes) != 1) return std::nullopt;
  Ipv6Pieces pieces{};
  for (int i = 0; i < 8; ++i)
    pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  return pieces;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// RFC 5952 section 4 for the text of `address` (no brackets, no zone).
void check_rfc5952(std::string_view text, const Ipv6Pieces& address) {
  if (text.find_first_of("ABCDEF") != std::string_view::npos) std::abort();
  const auto double_colon = text.find("::");
  if (double_colon != std::string_view::npos &&
      text.find("::", double_colon + 1) != std::string_view::npos) {
    std::abort();
  }
  // No group with a leading zero, no "::" standing for one group, and "::" on the first
  // longest run of zero groups.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  const bool mapped = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0 &&
                      address[4] == 0 && address[5] == 0xFFFF;
  if (mapped) {
    if (!text.starts_with("::ffff:") || text.find('.') == std::string_view::npos) std::abort();
    return;
  }
  if (text.find('.') != std::string_view::npos) std::abort();
  if (best_length >= 2) {
    if (double_colon == std::string_view::npos) std::abort();
    // Groups before "::" are the ones before the run.
    const std::string_view head = text.substr(0, double_colon);
    const int head_groups =
        head.empty() ? 0 : 1 + static_cast<int>(std::count(head.begin(), head.end(), ':'));
    if (head_groups != best_start) std::abort();
  } else if (double_colon != std::string_view::npos) {
    std::abort();
  }
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = std::min(text.find(':', at), text.size());
    const std::string_view group = text.substr(at, end - at);
    if (group.size() > 4 || (group.size() > 1 && group[0] == '0')) std::abort();
    at = end + 1;
  }
}

void check_socket_address(std::string_view text) {
  const auto parsed = parse_socket_address(text);

  // The C library's reading of the plain shapes: "a.b.c.d:port" and "[v6]:port".
  std::optional<bool> libc_accepts;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close != std::string_view::npos && all_digits(text.substr(close + 2)) &&
        text.size() - close - 2 <= 5 &&
        text.substr(1, close - 1).find('%') == std::string_view::npos) {
      const auto port = std::stoul(std::string(text.substr(close + 2)));
      const auto address = libc_ipv6(text.substr(1, close - 1));
      libc_accepts = address && port <= 65535;
      if (parsed && *libc_accepts) {
        const auto* v6 = std::get_if<SocketAddressV6>(&*parsed);
        if (!v6 || v6->address != *address || v6->port != port || v6->zone != 0) std::abort();
      }
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (all_digits(text.substr(colon + 1)) && text.size() - colon - 1 <= 5) {
      const auto port = std::stoul(std::string(text.substr(colon + 1)));
      const auto address = libc_ipv4(text.substr(0, colon));
      libc_accepts = address && port <= 65535;
      if (parsed && *libc_accepts) {
        const auto* v4 = std::get_if<SocketAddressV4>(&*parsed);
        if (!v4 || v4->address != *address || v4->port != port) std::abort();
      }
    }
  }
  if (libc_accepts && *libc_accepts != parsed.has_value()) std::abort();

  if (!parsed) {
    if (canonical_direct_address(text)) std::abort();
    return;
  }
  const std::string written = format_socket_address(*parsed);
  const auto again = parse_socket_address(written);
  if (!again || !same(*again, *parsed) || format_socket_address(*again) != written) std::abort();
  if (const auto* v6 = std::get_if<SocketAddressV6>(&*parsed)) {
    const auto close = written.find_first_of("%]");
    check_rfc5952(std::string_view(written).substr(1, close - 1), v6->address);
    const auto libc = libc_ipv6(std::string_view(written).substr(1, close - 1));
    if (!libc || *libc != v6->address) std::abort();
  }
  if (auto canonical = canonical_direct_address(text)) {
    if (*canonical != written || canonical_direct_address(*canonical) != canonical) std::abort();
  }
}

void check_url_ipv6(std::string_view text) {
  const auto address = parse_url_ipv6(text);
  if (!address) return;
  if (const auto libc = libc_ipv6(text); libc && *libc != *address) std::abort();
  const std::string compressed = format_ipv6_compressed(*address);
  if (parse_url_ipv6(compressed) != address) std::abort();
  if (compressed.find('.') != std::string::npos) std::abort();
  const std::string rfc = format_ipv6(*address);
  if (parse_url_ipv6(rfc) != address) std::abort();
  check_rfc5952(rfc, *address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_socket_address(text);
  check_url_ipv6(text);
  // The bytes themselves as an IPv6 address, so every address reaches the writers.
  if (size >= 16) {
    Ipv6Pieces pieces{};
    for (int i = 0; i < 8; ++i)
      pieces[i] = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    const std::string rfc = format_ipv6(pieces);
    check_rfc5952(rfc, pieces);
    if (parse_url_ipv6(rfc) != pieces || libc_ipv6(rfc) != pieces) std::abort();
    check_socket_address("[" + rfc + "]:1");
  }
  return 0;
}
