/*
 * Checks and normalises a peer's relay URL, access key and direct addresses, and turns them into a
 * relay configuration or JSON. validate works on its own copy and returns it rewritten, or nullopt
 * as soon as one part is bad. Addresses are parsed and formatted again, so different spellings of
 * one address become the same string.
 */
#include "tessel_network/peer_network.hpp"

#include <algorithm>

#include "quorvel/text/ip_text.hpp"
#include "tessel_network/relay_url.hpp"

namespace tessel_network {
namespace {

using namespace quorvel::text;

// Takes 1 to 256 bytes without control characters. The cast matters: where char is signed, a UTF-8
// byte such as 0xC3 would be negative and count as below 0x20.
bool acceptable_access_key(const std::string& key) {
  if (key.empty() || key.size() > 256) return false;
  return std::none_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// Refuses port 0, the unspecified address and multicast, which is 224 to 239 in the first IPv4
// octet and ff00::/8 in IPv6.
bool reachable(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address)) {
    if (v4->port == 0) return false;
    const auto& a = v4->address;
    if (a == Ipv4Bytes{0, 0, 0, 0}) return false;
    return !(a[0] >= 224 && a[0] <= 239);
  }
  const auto& v6 = std::get<SocketAddressV6>(address);
  if (v6.port == 0) return false;
  if (v6.address == Ipv6Pieces{}) return false;
  return (v6.address[0] >> 8) != 0xFF;
}

}  // namespace

std::optional<std::string> canonical_direct_address(std::string_view text) {
  auto address = parse_socket_address(text);
  if (!address || !reachable(*address)) return std::nullopt;
  return format_socket_address(*address);
}

std::optional<PeerNetwork> PeerNetwork::validate(PeerNetwork network) {
  if (network.relay_url) {
    network.relay_url = canonical_relay_url(*network.relay_url);
    if (!network.relay_url) return std::nullopt;
  }
  // A key without a relay URL is refused, not dropped.
  if (network.relay_access_key) {
    if (!acceptable_access_key(*network.relay_access_key) || !network.relay_url) {
      return std::nullopt;
    }
  }
  // The limit counts entries before duplicates are removed.
  if (network.direct_addresses.size() > kMaxDirectAddresses) return std::nullopt;
  std::vector<std::string> addresses;
  for (const auto& entry : network.direct_addresses) {
    auto canonical = canonical_direct_address(entry);
    if (!canonical) return std::nullopt;
    // The first occurrence keeps its place in the order.
    if (std::find(addresses.begin(), addresses.end(), *canonical) == addresses.end()) {
      addresses.push_back(std::move(*canonical));
    }
  }
  network.direct_addresses = std::move(addresses);
  return network;
}

std::optional<RelayConfig> PeerNetwork::relay_config() const {
  if (!relay_url) return std::nullopt;
  auto url = parse_url(*relay_url);
  if (!url) return std::nullopt;
  return RelayConfig{std::move(*url), relay_access_key};
}

nlohmann::json AddressHints::to_json() const {
  auto value = nlohmann::json::object();
  if (relay_url) value["relay_url"] = *relay_url;
  if (!direct_addresses.empty()) {
    value["direct_addresses"] =
        std::vector<std::string>(direct_addresses.begin(), direct_addresses.end());
  }
  return value;
}

nlohmann::json PeerNetwork::invitation_value() const {
  // nlohmann::json keeps object members sorted by name.
  auto value = address_hints().to_json();
  if (relay_access_key) value["relay_access_key"] = *relay_access_key;
  return value;
}

}  // namespace tessel_network
