#include "tessel_network/relay_url.hpp"

#include "quorvel/text/utf8.hpp"
#include "tessel_network/url.hpp"

namespace tessel_network {

std::optional<std::string> canonical_relay_url(std::string_view text) {
  if (text.size() > 512) return std::nullopt;
  if (!quorvel::text::is_valid_utf8(text)) return std::nullopt;
  if (quorvel::text::trim_white_space(text).size() != text.size()) return std::nullopt;
  // Checks run on a second parse of the first parse's serialization, so the result is
  // a fixed point of the parser.
  auto first = parse_url(text);
  if (!first) return std::nullopt;
  auto url = parse_url(first->serialize());
  if (!url) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (url->host.empty()) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->query || url->fragment) return std::nullopt;
  if (!url->path.empty() && url->path != std::vector<std::string>{""}) return std::nullopt;
  return url->serialize();
}

}  // namespace tessel_network
