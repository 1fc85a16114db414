/*
 * Draws 16 random bytes, stamps the version and variant bits over them and writes lowercase hex.
 */
#include "agentd/types/uuid.hpp"

#include <array>
#include <cstdint>

namespace agentd::types {

std::string new_uuid_v4(quorvel::rt::RandomSource& random) {
  std::array<std::uint8_t, 16> id{};
  random.fill(id);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Hyphens before these bytes split the 32 digits into groups of 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[id[i] >> 4]);
    text.push_back(digits[id[i] & 0x0f]);
  }
  return text;
}

}  // namespace agentd::types
