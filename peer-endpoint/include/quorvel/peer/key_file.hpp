#pragma once
// The peer's secret key on disk: the 32-byte Ed25519 seed, raw, in a file of mode 0600.

#include <expected>
#include <string>

#include "quorvel/peer/keys.hpp"

namespace quorvel::peer {

// Reads the key, or creates the file with a fresh key when there is none.
std::expected<SecretKey, std::string> load_or_create_key_file(const std::string& path);

}  // namespace quorvel::peer
