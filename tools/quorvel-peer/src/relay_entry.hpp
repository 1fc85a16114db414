#pragma once
// A relay named on the command line or in an invitation, as the endpoint's relay entry.

#include <expected>
#include <optional>
#include <string>

#include "quorvel/peer/relay.hpp"

namespace quorvel::peer_tool {

// The entry of `url` (canonicalised) with `key` as its token and `ca_file`; the error is
// a line for standard error, which never holds the key.
std::expected<peer::RelayConfig, std::string> relay_entry(
    const std::string& url, const std::optional<std::string>& key,
    const std::optional<std::string>& ca_file);

}  // namespace quorvel::peer_tool
