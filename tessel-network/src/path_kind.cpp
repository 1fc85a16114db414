/*
 * Tells how the selected path reaches its peer from the type of its remote address; no selection,
 * an id not in the list or another address type gives "unknown".
 */
#include "tessel_network/path_kind.hpp"

namespace tessel_network {

std::string_view selected_path(std::span<const NetworkPath> paths,
                               std::optional<std::uint64_t> selected_id) {
  if (!selected_id) return "unknown";
  for (const auto& path : paths) {
    if (path.id != *selected_id) continue;
    if (std::holds_alternative<RelayTransportAddress>(path.remote)) return "relay";
    if (std::holds_alternative<IpTransportAddress>(path.remote)) return "direct";
    return "unknown";
  }
  return "unknown";
}

}  // namespace tessel_network
