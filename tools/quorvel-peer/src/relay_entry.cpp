/*
 * Checks a relay's URL, then its key, then its CA file, and builds the relay entry from them; the
 * first check that fails ends the work with its own message.
 */
#include "relay_entry.hpp"

#include <fstream>

#include "tessel_network/peer_network.hpp"
#include "tessel_network/relay_url.hpp"

namespace quorvel::peer_tool {

std::expected<peer::RelayConfig, std::string> relay_entry(
    const std::string& url, const std::optional<std::string>& key,
    const std::optional<std::string>& ca_file) {
  if (!tessel_network::canonical_relay_url(url)) {
    return std::unexpected("the relay URL is not an https URL without user, query or fragment");
  }
  // The same rules as the host's relay settings.
  auto network = tessel_network::PeerNetwork::validate({{}, url, key});
  if (!network)
    return std::unexpected("the relay access key is not 1 to 256 bytes without control bytes");
  // Only whether the file opens is tested; its contents stay unexamined here, and the entry
  // carries the path.
  if (ca_file && !std::ifstream(*ca_file))
    return std::unexpected("cannot read the relay CA file " + *ca_file);
  return peer::RelayConfig{*network->relay_url, key, ca_file};
}

}  // namespace quorvel::peer_tool
