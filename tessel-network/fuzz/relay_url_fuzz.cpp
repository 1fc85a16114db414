// Any text ends in a canonical relay URL or in a refusal; a canonical URL is a fixed
// point of the rules, and parsing a URL's serialization gives back the same URL.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel_network/peer_network.hpp"
#include "tessel_network/relay_url.hpp"
#include "tessel_network/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto canonical = tessel_network::canonical_relay_url(text)) {
    if (canonical->size() > 512 * 4) std::abort();
    if (tessel_network::canonical_relay_url(*canonical) != canonical) std::abort();
  }
  if (auto url = tessel_network::parse_url(text)) {
    auto again = tessel_network::parse_url(url->serialize());
    if (!again || again->serialize() != url->serialize()) std::abort();
  }
  (void)tessel_network::canonical_direct_address(text);
  return 0;
}
