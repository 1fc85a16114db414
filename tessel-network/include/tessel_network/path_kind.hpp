#pragma once
// Which kind of network path a peer connection currently uses.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessel_network {

// A path's remote end as the endpoint describes it.
struct IpTransportAddress {
  std::string address;  // socket address text
};
struct RelayTransportAddress {
  std::string relay_url;
};
struct OtherTransportAddress {
  std::string description;
};
using TransportAddress =
    std::variant<IpTransportAddress, RelayTransportAddress, OtherTransportAddress>;

struct NetworkPath {
  std::uint64_t id;
  TransportAddress remote;
};

// "relay", "direct" or "unknown" (no path selected, the selected identifier not among
// `paths`, or a transport that is neither).
std::string_view selected_path(std::span<const NetworkPath> paths,
                               std::optional<std::uint64_t> selected_id);

// The same for a connection that lists its paths and its selected path's identifier.
template <class Connection>
requires requires(const Connection& c) {
  {c.network_paths()};
  { c.selected_path_id() } -> std::convertible_to<std::optional<std::uint64_t>>;
}
std::string_view selected_path(const Connection& connection) {
  const auto& paths = connection.network_paths();
  return selected_path(std::span<const NetworkPath>(paths), connection.selected_path_id());
}

}  // namespace tessel_network
