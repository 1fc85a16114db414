/*
 * Turns a raw routing-socket buffer into typed messages and picks the default route's interface
 * index out of parsed routes. parse_rib cuts the buffer into messages by their length field, looks
 * up the layout for the type byte in the table from probe_routing_stack, and hands known ones to
 * read_message. That reads the header fields and passes the rest to parse_addrs or
 * parse_link_addr. Malformed input ends the parse with a RouteError, while other versions and
 * unknown types are stepped over.
 */
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ostrel/bytes.hpp"
#include "quorvel/text/utf8.hpp"
#include "veyra/interfaces/bsd.hpp"

namespace veyra::interfaces::bsd {

namespace {

using ostrel::bytes::u16_at;
using ostrel::bytes::u32_at;

// Needs 16 bytes. For fe80::/10 and for multicast of scope 1 or 2, a nonzero value in bytes 2 and
// 3 replaces the zone passed in, and both bytes are then cleared so the address equals its usual
// written form. fe80:4::1 with zone 0 becomes fe80::1 with zone 4.
Inet6Addr inet6_from(std::span<const std::uint8_t> bytes, std::uint32_t zone) {
  asio::ip::address_v6::bytes_type ip;
  std::memcpy(ip.data(), bytes.data(), 16);
  const bool link_local = ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
  const bool scoped_multicast = ip[0] == 0xff && ((ip[1] & 0x0f) == 1 || (ip[1] & 0x0f) == 2);
  // The kernel embeds the scope of these addresses in bytes 2 and 3.
  if ((link_local || scoped_multicast) && (ip[2] != 0 || ip[3] != 0)) {
    zone = static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];
    ip[2] = ip[3] = 0;
  }
  return {asio::ip::address_v6(ip), zone};
}

// Fewer than 4 bytes fill the address from the left; the rest stays zero.
Inet4Addr inet4_from(std::span<const std::uint8_t> bytes) {
  asio::ip::address_v4::bytes_type ip{};
  std::memcpy(ip.data(), bytes.data(), std::min<std::size_t>(4, bytes.size()));
  return {asio::ip::address_v4(ip)};
}

struct KernelForm {
  Addr addr;
  std::size_t span;
};

// Reads an address by its length byte alone, for families that parse_addrs does not recognise. The
// caller must pass at least one byte.
std::expected<KernelForm, RouteError> parse_kernel_inet_addr(std::span<const std::uint8_t> bytes) {
  const std::uint8_t length = bytes[0];
  // The span is the rounded length only when more bytes than that remain. Length 5 with 8 bytes
  // left gives a span of 5, and with 12 left a span of 8.
  const std::size_t span = length == 0                      ? 4
                           : bytes.size() > roundup(length) ? roundup(length)
                                                            : length;
  if (bytes.size() < span) return std::unexpected(RouteError::invalid_address());
  if (length == 16) return KernelForm{inet4_from(bytes.subspan(4, 4)), span};
  if (length == 28) {
    // Bytes 8 to 23 as they are: only the AF_INET6 form carries an embedded scope.
    asio::ip::address_v6::bytes_type ip;
    std::memcpy(ip.data(), bytes.data() + 8, 16);
    return KernelForm{Inet6Addr{asio::ip::address_v6(ip), 0}, span};
  }
  if (span <= 4) {
    asio::ip::address_v4::bytes_type ip{};
    // Byte 0 is the length, so up to three address bytes follow it and the last octet stays zero:
    // 0, 7, 8, 9 reads as 7.8.9.0.
    for (std::size_t i = 1; i < span; ++i) ip[i - 1] = bytes[i];
    return KernelForm{Inet4Addr{asio::ip::address_v4(ip)}, span};
  }
  return KernelForm{inet4_from(bytes.subspan(span - 4, 4)), span};
}

// How far an address moves the reader: its rounded length, which must lie within the rest.
std::expected<std::size_t, RouteError> advance(std::uint8_t length, std::size_t remaining) {
  const std::size_t step = roundup(length);
  if (remaining < step) return std::unexpected(RouteError::message_too_short());
  return step;
}

// The message must reach its body offset, which parse_rib checks first; the smallest offset in the
// table is 16, so the fixed header reads stay inside. An empty optional means skip this message,
// not failure.
std::expected<std::optional<WireMessage>, RouteError> read_message(
    const WireFormat& format, std::span<const std::uint8_t> message) {
  const std::uint8_t type = message[3];
  const auto body = message.subspan(format.body_offset);
  switch (format.kind) {
    case MessageKind::Route: {
      const auto bits = static_cast<std::int32_t>(u32_at(message, 12));
      // The address bits are taken as signed here, so a set bit 31 rejects the message.
      if (bits < 0) return std::unexpected(RouteError::invalid_message());
      auto addrs = parse_addrs(static_cast<std::uint32_t>(bits), body);
      if (!addrs) return std::unexpected(addrs.error());
      return WireMessage{
          RouteMessage{type, u32_at(message, 8), u16_at(message, 4), std::move(*addrs)}};
    }
    case MessageKind::Interface: {
      const std::uint32_t bits = u32_at(message, 4);
      if (!(bits & (1u << kIfp))) return std::nullopt;
      // The link address is read from the very start of the body, whichever other bits are set.
      auto link = parse_link_addr(body);
      if (!link) return std::unexpected(link.error());
      // The name is copied here, before the next statement moves the link address away.
      InterfaceInfo info{type, u32_at(message, 8), u16_at(message, 12), link->name, {}};
      info.addrs[kIfp] = std::move(*link);
      return WireMessage{std::move(info)};
    }
    case MessageKind::InterfaceAddress:
    case MessageKind::InterfaceMulticastAddress: {
      auto addrs = parse_addrs(u32_at(message, 4), body);
      if (!addrs) return std::unexpected(addrs.error());
      const std::uint32_t flags = u32_at(message, 8);
      const std::uint16_t index = u16_at(message, 12);
      if (format.kind == MessageKind::InterfaceAddress)
        return WireMessage{InterfaceAddr{type, flags, index, std::move(*addrs)}};
      return WireMessage{InterfaceMulticastAddr{type, flags, index, std::move(*addrs)}};
    }
  }
  return std::nullopt;
}

}  // namespace

const RoutingStack& probe_routing_stack() {
  static const RoutingStack stack = [] {
    RoutingStack out;
    const WireFormat route{36, 92, MessageKind::Route};
    // Types that get no entry keep an empty slot, which parse_rib counts as skipped.
    for (std::uint8_t type : {1, 2, 3, 4, 5, 6, 7, 8, 11, 20}) out.formats[type] = route;
    out.formats[12] = out.formats[13] = WireFormat{20, 20, MessageKind::InterfaceAddress};
    out.formats[14] = WireFormat{16, 112, MessageKind::Interface};
    out.formats[15] = out.formats[16] = WireFormat{16, 16, MessageKind::InterfaceMulticastAddress};
    out.formats[18] = WireFormat{32, 160, MessageKind::Interface};
    out.formats[19] = WireFormat{20, 20, MessageKind::InterfaceMulticastAddress};
    return out;
  }();
  return stack;
}

// Rounds up to a multiple of 4, with zero taking 4 bytes: 5 gives 8, 16 stays 16, and 255 gives
// 256 because the sum is wider than a byte.
std::size_t roundup(std::uint8_t length) {
  return length == 0 ? 4 : (length + 3u) & ~std::size_t{3};
}

// The name starts at byte 8 and the address follows it directly. The three lengths are checked
// against the bytes left in the buffer, not against the address's own length byte. A zero length
// leaves its optional empty.
std::expected<LinkAddr, RouteError> parse_link_addr(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return std::unexpected(RouteError::invalid_address());
  auto length_at = [&](std::size_t offset) -> std::size_t {
    return bytes[offset] == 255 ? 0 : bytes[offset];
  };
  const std::size_t name_length = length_at(5), addr_length = length_at(6),
                    selector_length = length_at(7);
  if (8 + name_length + addr_length + selector_length > bytes.size())
    return std::unexpected(RouteError::invalid_address());
  LinkAddr link;
  link.index = u16_at(bytes, 2);
  const auto name = bytes.subspan(8, name_length);
  if (!quorvel::text::is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(name.data()), name.size())))
    return std::unexpected(RouteError::invalid_address());
  if (name_length > 0) link.name.emplace(name.begin(), name.end());
  if (addr_length > 0) {
    const auto addr = bytes.subspan(8 + name_length, addr_length);
    link.addr.emplace(addr.begin(), addr.end());
  }
  return link;
}

// Addresses lie in ascending bit order, and a clear bit takes up no bytes, so the reader moves
// only for set bits. Slots without an address stay empty.
std::expected<Addrs, RouteError> parse_addrs(std::uint32_t bits,
                                             std::span<const std::uint8_t> bytes) {
  Addrs addrs;
  for (std::size_t slot = 0; slot < 8; ++slot) {
    if (bytes.size() < 4) break;
    if (!(bits & (1u << slot))) continue;
    const std::uint8_t length = bytes[0];
    if (slot == kBrd) {
      // The copy below takes exactly the stated length, so that many bytes must be there; padding
      // is left out of the copy but still stepped over.
      if (bytes.size() < 2 || bytes.size() < length)
        return std::unexpected(RouteError::invalid_address());
      addrs[slot] = DefaultAddr{bytes[1], {bytes.begin(), bytes.begin() + length}};
    } else if (bytes[1] == kAfInet) {
      if (bytes.size() < 16) return std::unexpected(RouteError::invalid_address());
      addrs[slot] = inet4_from(bytes.subspan(4, 4));
    } else if (bytes[1] == kAfInet6) {
      if (bytes.size() < 28) return std::unexpected(RouteError::invalid_address());
      addrs[slot] = inet6_from(bytes.subspan(8, 16), u32_at(bytes, 24));
    } else if (bytes[1] == kAfLink) {
      auto link = parse_link_addr(bytes);
      if (!link) return std::unexpected(link.error());
      addrs[slot] = std::move(*link);
    } else {
      auto kernel = parse_kernel_inet_addr(bytes);
      if (!kernel) return std::unexpected(kernel.error());
      addrs[slot] = std::move(kernel->addr);
      // Unlike advance, this accepts a last address whose padding is missing and moves by its bare
      // length.
      const std::size_t step = bytes.size() >= roundup(length) ? roundup(length) : length;
      bytes = bytes.subspan(std::min(step, bytes.size()));
      continue;
    }
    auto step = advance(length, bytes.size());
    if (!step) return std::unexpected(step.error());
    bytes = bytes.subspan(*step);
  }
  return addrs;
}

std::expected<std::vector<WireMessage>, RouteError> parse_rib(int rib_type,
                                                              std::span<const std::uint8_t> bytes) {
  if (rib_type == kNetRtStat || rib_type == kNetRtTrash)
    return std::unexpected(RouteError::invalid_rib_type(rib_type));
  const RoutingStack& stack = probe_routing_stack();
  std::vector<WireMessage> kept;
  std::size_t examined = 0, skipped = 0;
  while (bytes.size() > 4) {
    ++examined;
    const std::uint16_t length = u16_at(bytes, 0);
    // A zero length would never move the reader forward.
    if (length == 0) return std::unexpected(RouteError::invalid_message());
    if (length > bytes.size()) return std::unexpected(RouteError::message_too_short());
    const auto message = bytes.first(length);
    // Moving on before the message is examined lets the skips below simply continue.
    bytes = bytes.subspan(length);
    const auto& format = stack.formats[message.size() > 3 ? message[3] : 0];
    if (message.size() < 4 || message[2] != stack.version || !format) {
      ++skipped;
      continue;
    }
    if (message.size() < format->body_offset)
      return std::unexpected(RouteError::message_too_short());
    auto read = read_message(*format, message);
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      ++skipped;
      continue;
    }
    kept.push_back(std::move(**read));
  }
  // Each turn that does not return must raise either kept or skipped; a new early continue has to
  // count too.
  if (examined != kept.size() + skipped) return std::unexpected(RouteError::message_mismatch());
  return kept;
}

// Returns the first match in the given order. Destination and mask must both be present, of the
// same family and all zero.
std::optional<std::uint32_t> default_route_index(const std::vector<RouteMessage>& routes) {
  for (const auto& route : routes) {
    if (!(route.flags & kRtfGateway) || (route.flags & kRtfIfScope)) continue;
    const auto& dst = route.addrs[kDst];
    const auto& mask = route.addrs[kNetmask];
    if (!dst || !mask) continue;
    const auto* dst4 = std::get_if<Inet4Addr>(&*dst);
    const auto* mask4 = std::get_if<Inet4Addr>(&*mask);
    if (dst4 && mask4 && dst4->ip.is_unspecified() && mask4->ip.is_unspecified())
      return route.index;
    const auto* dst6 = std::get_if<Inet6Addr>(&*dst);
    const auto* mask6 = std::get_if<Inet6Addr>(&*mask);
    if (dst6 && mask6 && dst6->ip.is_unspecified() && mask6->ip.is_unspecified())
      return route.index;
  }
  return std::nullopt;
}

}  // namespace veyra::interfaces::bsd
