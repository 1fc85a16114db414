/*
 * Decodes single BSD socket addresses, netmasks and IPv6 flag words into the program's own types.
 * Each read is bounded by the smaller of the length the address states and the bytes supplied, and
 * an address that falls short yields an empty result instead of an error.
 */
#include <algorithm>
#include <cstring>

#include "ostrel/bytes.hpp"
#include "ostrel/darwin.hpp"

namespace ostrel::os::darwin {

namespace {

using ostrel::bytes::u32_at;

// Does no bounds check; the caller makes sure that four bytes follow the offset.
asio::ip::address_v4 v4_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  asio::ip::address_v4::bytes_type out{};
  std::memcpy(out.data(), bytes.data() + offset, out.size());
  return asio::ip::address_v4(out);
}

asio::ip::address_v6 v6_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  asio::ip::address_v6::bytes_type out{};
  std::memcpy(out.data(), bytes.data() + offset, out.size());
  return asio::ip::address_v6(out);
}

}  // namespace

Sockaddr classify_sockaddr(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {};
  const std::uint8_t length = bytes[0];
  const std::uint8_t family = bytes[1];
  if (length == 0) {
    // Zero-length addresses are taken by their family alone: no bytes to read them from.
    if (family == kAfInet) return Inet4Sockaddr{};
    if (family == kAfInet6) return Inet6Sockaddr{};
    return {};
  }
  const std::size_t available = std::min<std::size_t>(length, bytes.size());
  switch (family) {
    case kAfInet:
      if (length < 16 || available < 16) return {};
      return Inet4Sockaddr{v4_at(bytes, 4)};
    case kAfInet6:
      if (length < 28 || available < 28) return {};
      return Inet6Sockaddr{v6_at(bytes, 8), u32_at(bytes, 24)};
    case kAfLink: {
      // With name length 3 the MAC fills bytes 11 to 16, so the limit must be at least 17. A
      // longer hardware address is cut to its first six bytes.
      const std::size_t limit = std::min<std::size_t>(available, 128);
      if (limit < 8) return {};
      const std::size_t name_length = bytes[5];
      const std::size_t address_length = bytes[6];
      const std::size_t start = 8 + name_length;
      if (address_length < 6 || start + 6 > limit) return {};
      MacAddr mac;
      std::memcpy(mac.data(), bytes.data() + start, mac.size());
      return LinkSockaddr{mac};
    }
    default:
      return {};
  }
}

std::optional<std::uint8_t> netmask_prefix(std::span<const std::uint8_t> mask,
                                           std::uint8_t family) {
  // Starts as zeros so that bytes left out of a shortened mask count as zero: length 7 with ff ff
  // ff gives 24. An empty mask or one of another family leaves no ones.
  std::uint8_t bytes[16] = {};
  std::size_t width = family == kAfInet6 ? 16 : 4;
  if (mask.size() >= 2 && mask[0] != 0 && mask[1] == family) {
    const std::size_t length = std::min<std::size_t>(mask[0], mask.size());
    const std::size_t offset = family == kAfInet6 ? 8 : 4;
    if (length > offset) std::memcpy(bytes, mask.data() + offset, std::min(width, length - offset));
  }
  return unix::interface::contiguous_prefix(bytes, width);
}

// Bits are tested independently, so 0x90 sets both deprecated and temporary. The permanent flag is
// not derived here and stays false.
ostrel::interface::interface::Ipv6AddrFlags ipv6_flags(std::uint32_t word) {
  ostrel::interface::interface::Ipv6AddrFlags flags;
  flags.deprecated = word & 0x10;
  flags.temporary = word & 0x80;
  flags.tentative = word & 0x02;
  flags.duplicated = word & 0x04;
  return flags;
}

}  // namespace ostrel::os::darwin
