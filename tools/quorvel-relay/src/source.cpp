/*
 * Reduces an address to two 16-byte keys, so that addresses of one host or one network compare
 * equal. IPv6 keeps its leading bytes: 2001:db8:1:2ff::5 gives the host 2001:db8:1:2ff and the
 * network 2001:db8:1:200.
 */
#include "source.hpp"

#include <algorithm>

namespace quorvel::relay_server {

namespace {

constexpr std::size_t kHostPrefixBytes = 8;     // /64
constexpr std::size_t kNetworkPrefixBytes = 7;  // /56

}  // namespace

Source source_of(const asio::ip::address& address) {
  Source source;
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto bytes = address.to_v6().to_bytes();
    std::copy_n(bytes.begin(), kHostPrefixBytes, source.host.begin());
    std::copy_n(bytes.begin(), kNetworkPrefixBytes, source.network.begin());
    return source;
  }
  const auto v4 = address.is_v4() ? address.to_v4()
                                  : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const auto bytes = v4.to_bytes();
  source.host[8] = 0xff;  // apart from every IPv6 prefix
  std::copy(bytes.begin(), bytes.end(), source.host.begin() + 12);
  source.network = source.host;
  return source;
}

}  // namespace quorvel::relay_server
