#pragma once
// Messages of the BSD routing socket as macOS writes them (RTM_* types, RTA_* address
// bits, RTAX_* slots), the routing-table dump and the default route. Every constant is
// macOS's own, never this system's: AF_INET6 is 30 there, AF_LINK 18.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

namespace veyra::interfaces::bsd {

inline constexpr std::uint8_t kAfInet = 2;
inline constexpr std::uint8_t kAfInet6 = 30;
inline constexpr std::uint8_t kAfLink = 18;

inline constexpr std::uint8_t kRtmAdd = 1, kRtmDelete = 2, kRtmChange = 3, kRtmGet = 4,
                              kRtmMiss = 7, kRtmNewAddr = 12, kRtmDelAddr = 13, kRtmIfInfo = 14;
inline constexpr std::uint32_t kRtfGateway = 0x2;
inline constexpr std::uint32_t kRtfIfScope = 0x1000000;
inline constexpr int kNetRtDump = 1, kNetRtStat = 4, kNetRtTrash = 5;

enum Slot : std::size_t {
  kDst = 0,
  kGateway = 1,
  kNetmask = 2,
  kGenmask = 3,
  kIfp = 4,
  kIfa = 5,
  kAuthor = 6,
  kBrd = 7
};

struct LinkAddr {
  std::uint16_t index = 0;
  std::optional<std::string> name;
  std::optional<std::vector<std::uint8_t>> addr;
  bool operator==(const LinkAddr&) const = default;
};
struct Inet4Addr {
  asio::ip::address_v4 ip;
  bool operator==(const Inet4Addr&) const = default;
};
struct Inet6Addr {
  asio::ip::address_v6 ip;  // scope id 0: the zone is kept beside it
  std::uint32_t zone = 0;
  bool operator==(const Inet6Addr&) const = default;
};
struct DefaultAddr {
  std::uint8_t family = 0;
  std::vector<std::uint8_t> raw;
  bool operator==(const DefaultAddr&) const = default;
};
using Addr = std::variant<LinkAddr, Inet4Addr, Inet6Addr, DefaultAddr>;
using Addrs = std::array<std::optional<Addr>, 8>;  // by RTAX slot

// Interface indexes are 32-bit here: this system's are not bounded by 16 bits.
struct RouteMessage {
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t index = 0;
  Addrs addrs;
};
struct InterfaceInfo {
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t index = 0;
  std::optional<std::string> name;
  Addrs addrs;
};
struct InterfaceAddr {
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t index = 0;
  Addrs addrs;
};
struct InterfaceMulticastAddr {
  std::uint8_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t index = 0;
  Addrs addrs;
};
using WireMessage =
    std::variant<RouteMessage, InterfaceInfo, InterfaceAddr, InterfaceMulticastAddr>;

struct RouteError {
  enum class Kind {
    MessageMismatch,
    MessageTooShort,
    InvalidMessage,
    InvalidAddress,
    InvalidRibType,
    Io
  };
  Kind kind;
  int rib_type = 0;        // InvalidRibType
  std::error_code source;  // Io
  std::string name;        // Io: the failing call
  std::source_location location;

  static RouteError message_mismatch(std::source_location at = std::source_location::current());
  static RouteError message_too_short(std::source_location at = std::source_location::current());
  static RouteError invalid_message(std::source_location at = std::source_location::current());
  static RouteError invalid_address(std::source_location at = std::source_location::current());
  static RouteError invalid_rib_type(int rib_type,
                                     std::source_location at = std::source_location::current());
  static RouteError io(std::error_code source, std::string name,
                       std::source_location at = std::source_location::current());

  std::string message() const;
  // The message followed by its sources' messages.
  std::string to_string() const;
  // The variant with its fields and where it was made.
  std::string debug_string() const;
};

enum class MessageKind { Route, Interface, InterfaceAddress, InterfaceMulticastAddress };
struct WireFormat {
  std::size_t extension_offset;
  std::size_t body_offset;
  MessageKind kind;
};
struct RoutingStack {
  std::uint8_t version = 5;
  std::size_t alignment = 4;
  std::array<std::optional<WireFormat>, 256> formats;  // by message type
};
// Built once, then shared read-only.
const RoutingStack& probe_routing_stack();

std::size_t roundup(std::uint8_t length);
std::expected<std::vector<WireMessage>, RouteError> parse_rib(int rib_type,
                                                              std::span<const std::uint8_t> bytes);
std::expected<Addrs, RouteError> parse_addrs(std::uint32_t bits,
                                             std::span<const std::uint8_t> bytes);
std::expected<LinkAddr, RouteError> parse_link_addr(std::span<const std::uint8_t> bytes);

// The header index of the first unscoped gateway route to 0.0.0.0/0 or ::/0.
std::optional<std::uint32_t> default_route_index(const std::vector<RouteMessage>& routes);

// The routes of a macOS dump, or nothing after a logged parse error.
std::optional<std::vector<RouteMessage>> parse_routing_table(std::span<const std::uint8_t> dump);

// On this system the table comes from rtnetlink: the main table's routes of both families
// as route messages, or nothing after a logged failure.
std::optional<std::vector<RouteMessage>> fetch_routing_table();
std::optional<std::uint32_t> default_route_interface_index();

}  // namespace veyra::interfaces::bsd
