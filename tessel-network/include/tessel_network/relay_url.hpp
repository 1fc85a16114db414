#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessel_network {

// The canonical text of a private relay URL: an https URL with a host, no credentials,
// no query or fragment (not even empty ones) and the path "/" at most, at most 512
// bytes, with no white space around it (refused, not trimmed). The result is the URL
// Standard's serialization: lower-case scheme and host, international names in ASCII,
// the port 443 dropped, the path "/". nullopt when the text is not acceptable.
std::optional<std::string> canonical_relay_url(std::string_view text);

}  // namespace tessel_network
