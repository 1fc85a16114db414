/*
 * Turns the access-key text into a list of SHA-256 digests and checks client tokens against it.
 * Parsing and checking hash through the same helper, so a token matches only when its bytes equal
 * a whole key line.
 */
#include "access_keys.hpp"

#include <sodium.h>

namespace quorvel::relay_server {

namespace {

std::array<std::uint8_t, 32> digest_of(std::string_view text) {
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  return digest;
}

}  // namespace

std::expected<AccessKeys, std::string> AccessKeys::parse(std::string_view text) {
  AccessKeys keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without LF has no end to skip past, so the rest is consumed: "a\r\nb" yields the
    // keys "a" and "b".
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    keys.digests_.push_back(digest_of(line));
  }
  if (keys.digests_.empty())
    return std::unexpected(std::string("the access-key file holds no key"));
  return keys;
}

bool AccessKeys::admits(std::optional<std::string_view> token) const {
  if (digests_.empty()) return true;
  // Every digest is compared, whichever matches, and a missing token costs the same.
  const auto digest = digest_of(token.value_or(std::string_view()));
  bool admitted = false;
  for (const auto& key : digests_) {
    // sodium_memcmp returns 0 on equality; |= keeps an earlier match without leaving the loop.
    admitted |= sodium_memcmp(key.data(), digest.data(), digest.size()) == 0;
  }
  return admitted && token.has_value();
}

}  // namespace quorvel::relay_server
