#pragma once
// The relay's access keys. Only SHA-256 digests of the keys are kept, and a token is
// compared against every one of them in constant time, so neither the time taken nor a
// log or core dump tells a key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::relay_server {

class AccessKeys {
 public:
  // No keys: every client is admitted.
  AccessKeys() = default;

  // One key per line (LF or CR LF); blank lines are ignored; nothing else is trimmed, so
  // a key may hold spaces. Fails when the text names no key, with the reason.
  static std::expected<AccessKeys, std::string> parse(std::string_view text);

  bool required() const { return !digests_.empty(); }
  // Whether a client with this token may use the relay.
  bool admits(std::optional<std::string_view> token) const;
  std::size_t size() const { return digests_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  std::vector<Digest> digests_;
};

}  // namespace quorvel::relay_server
