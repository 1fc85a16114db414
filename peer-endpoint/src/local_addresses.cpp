/*
 * Collects the IPv4 and IPv6 addresses of interfaces that are up, leaving out loopback interfaces
 * and IPv6 link-local addresses. If the system query fails, the result is empty, just as when no
 * address qualifies.
 */
#include "local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace quorvel::peer::detail {

std::vector<asio::ip::address> local_interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // The address pointer is null for an interface without one, so it is tested before the family
    // is read.
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides use network byte order, so the bytes are copied unswapped.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      out.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      asio::ip::address_v6 address(bytes);
      if (address.is_link_local() || address.is_loopback()) continue;
      out.emplace_back(address);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace quorvel::peer::detail
