/*
 * Reads interface details from separate Linux sources: the if_inet6 table, ARPHRD hardware codes,
 * the sysfs folder of an interface and the ethtool ioctl. The functions share no state and can be
 * called in any order. A source that cannot be read leaves its values unset instead of raising an
 * error, so callers must treat each result as optional.
 */
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>  // before the kernel headers, which then leave its names alone
#include <net/if_arp.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ostrel/gnu_linux.hpp"
#include "quorvel/sys/socket.hpp"

namespace ostrel::os::gnu_linux {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Picks single bits of the kernel's address flags and ignores the others. For example 0xc0 is 0x80
// + 0x40, which sets permanent and tentative.
Ipv6AddrFlags ipv6_flags_from_ifa(std::uint32_t ifa_flags) {
  Ipv6AddrFlags flags;
  flags.temporary = ifa_flags & 0x01;
  flags.duplicated = ifa_flags & 0x08;
  flags.deprecated = ifa_flags & 0x20;
  flags.tentative = ifa_flags & 0x40;
  flags.permanent = ifa_flags & 0x80;
  return flags;
}

// Each line holds the address as 32 hex digits without colons, then index, prefix length, scope
// and flags, all in hex, then the device name. A line with "0a" as index and "80" as flags is
// stored under index 10 as permanent. Malformed lines are skipped and the rest still count.
Ipv6FlagTable parse_if_inet6(std::string_view text) {
  Ipv6FlagTable table;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string hex, index, prefix, scope, flags;
    if (!(words >> hex >> index >> prefix >> scope >> flags) || hex.size() != 32) continue;
    asio::ip::address_v6::bytes_type bytes;
    bool valid = true;
    for (std::size_t i = 0; i < 16 && valid; ++i) {
      char* end = nullptr;
      const std::string pair = hex.substr(2 * i, 2);
      bytes[i] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
      // strtoul stops at the first character that is not a hex digit, so end passes both
      // characters only if the whole pair was read. "4g" stops after one and drops the line.
      valid = end == pair.c_str() + 2;
    }
    if (!valid) continue;
    const auto if_index = static_cast<std::uint32_t>(std::strtoul(index.c_str(), nullptr, 16));
    const auto word = static_cast<std::uint32_t>(std::strtoul(flags.c_str(), nullptr, 16));
    table[{if_index, asio::ip::address_v6(bytes)}] = ipv6_flags_from_ifa(word);
  }
  return table;
}

InterfaceType type_from_arphrd(std::uint16_t hatype) {
  using K = InterfaceType::Kind;
  switch (hatype) {
    case ARPHRD_ETHER:
      return {K::Ethernet};
    case ARPHRD_EETHER:
      return {K::Ethernet3Megabit};
    case ARPHRD_LOOPBACK:
      return {K::Loopback};
    case ARPHRD_PPP:
      return {K::Ppp};
    case ARPHRD_SLIP:
      return {K::SerialLineIp};
    case ARPHRD_ATM:
      return {K::Atm};
    case ARPHRD_IEEE1394:
      return {K::Ieee1394};
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_RADIOTAP:
      return {K::Wireless80211};
    case ARPHRD_FDDI:
      return {K::Fddi};
    case ARPHRD_IEEE802_TR:
      return {K::TokenRing};
    case ARPHRD_NONE:  // tun
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case 823:  // ARPHRD_IP6GRE, missing from glibc's list
      return {K::Tunnel};
    // An unlisted code is kept in the result, so 32 comes back as other(32) and stays
    // distinguishable.
    default:
      return InterfaceType::other(hatype);
  }
}

// Fields stay unset when sysfs has nothing to say; an alias that is empty after trimming counts as
// no alias.
Metadata read_metadata(const std::string& sys_root, const std::string& name) {
  Metadata metadata;
  const std::filesystem::path folder = std::filesystem::path(sys_root) / "class/net" / name;
  if (auto alias = read_text(folder / "ifalias")) {
    std::string text = trimmed(*alias);
    if (!text.empty()) metadata.display_name = std::move(text);
  }
  if (auto uevent = read_text(folder / "uevent")) {
    std::istringstream lines(*uevent);
    std::string line;
    while (std::getline(lines, line)) {
      if (line == "DEVTYPE=bridge") metadata.type_name = "Bridge";
      if (line == "DEVTYPE=wlan") metadata.type_name = "IEEE80211";
      if (line == "DEVTYPE=wwan") metadata.type_name = "WWAN";
    }
  }
  std::error_code ignored;
  // The wireless folder is a fallback and must not override a DEVTYPE found above. The error_code
  // overload keeps exists from throwing when the path cannot be examined.
  if (!metadata.type_name && std::filesystem::exists(folder / "wireless", ignored))
    metadata.type_name = "IEEE80211";
  using ostrel::interface::interface::Backing;
  // The device entry links to the underlying hardware device. A folder without it belongs to a
  // virtual interface, and with no folder at all the backing stays unknown.
  if (std::filesystem::exists(folder / "device", ignored)) {
    metadata.backing = Backing::hardware;
  } else if (std::filesystem::exists(folder, ignored)) {
    metadata.backing = Backing::software;
  }
  return metadata;
}

std::optional<LinkSpeed> get_link_speed(const std::string& name) {
  // The name must fit ifr_name with its NUL, and an embedded NUL would make the kernel see a
  // shorter name, possibly that of another interface.
  if (name.size() >= IFNAMSIZ || name.find('\0') != std::string::npos) return std::nullopt;
  const auto socket = quorvel::sys::open_udp_socket(AF_INET);
  if (!socket) return std::nullopt;
  const int fd = socket->get();
  // The kernel first answers with the size of its link-mode masks, then fills them.
  alignas(ethtool_link_settings)
      std::uint8_t buffer[sizeof(ethtool_link_settings) + 3 * 127 * 4] = {};
  auto& settings = *reinterpret_cast<ethtool_link_settings*>(buffer);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(buffer);
  settings.cmd = ETHTOOL_GLINKSETTINGS;
  std::optional<LinkSpeed> out;
  // The first call passes a mask size of zero, and the kernel answers with the size it wants as a
  // negative number. For -4 the second call sends 4, and the three masks take 3 * 4 * 4 = 48 bytes
  // after the header. The buffer has room for 127 words per mask, the largest count an int8 can
  // hold.
  if (quorvel::sys::interface_ioctl(fd, SIOCETHTOOL, &ifr) && settings.link_mode_masks_nwords < 0 &&
      -settings.link_mode_masks_nwords <= 127) {
    settings.link_mode_masks_nwords = static_cast<std::int8_t>(-settings.link_mode_masks_nwords);
    settings.cmd = ETHTOOL_GLINKSETTINGS;
    if (quorvel::sys::interface_ioctl(fd, SIOCETHTOOL, &ifr)) {
      LinkSpeed speed;
      speed.autoselect = settings.autoneg == AUTONEG_ENABLE;
      // The kernel reports Mbit/s, with all bits set when unknown. Widening comes before the
      // multiplication because 10000 * 1'000'000 does not fit in 32 bits. When the speed is
      // unknown the result still carries the autonegotiation state.
      if (settings.speed != 0 && settings.speed != static_cast<std::uint32_t>(SPEED_UNKNOWN)) {
        speed.bps = static_cast<std::uint64_t>(settings.speed) * 1'000'000;
      }
      out = speed;
    }
  }
  return out;
}

}  // namespace ostrel::os::gnu_linux
