/*
 * Keeps relays in a vector sorted by URL, one entry per URL. The constructor goes through insert()
 * to build that order, which insert() and remove() need for their binary searches.
 */
#include "quorvel/peer/relay.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::peer {

RelayMap::RelayMap(std::vector<RelayConfig> relays) {
  for (auto& relay : relays) insert(std::move(relay));
}

std::vector<std::string> RelayMap::urls() const {
  std::vector<std::string> out;
  for (const auto& relay : relays_) out.push_back(relay.url);
  return out;
}

bool RelayMap::contains(const std::string& url) const {
  return std::ranges::any_of(relays_, [&](const RelayConfig& r) { return r.url == url; });
}

std::optional<RelayConfig> RelayMap::insert(RelayConfig relay) {
  // Gives the first entry not below the URL: with a and c held, b goes in before c. An equal URL
  // is replaced in place, so a later duplicate wins.
  auto it = std::ranges::lower_bound(relays_, relay.url, {}, &RelayConfig::url);
  if (it != relays_.end() && it->url == relay.url) return std::exchange(*it, std::move(relay));
  relays_.insert(it, std::move(relay));
  return std::nullopt;
}

std::optional<RelayConfig> RelayMap::remove(const std::string& url) {
  auto it = std::ranges::lower_bound(relays_, url, {}, &RelayConfig::url);
  if (it == relays_.end() || it->url != url) return std::nullopt;
  RelayConfig removed = std::move(*it);
  relays_.erase(it);
  return removed;
}

RelayMap default_relay_map() {
  return RelayMap();
}

}  // namespace quorvel::peer
