/*
 * Checks identifiers and names with one shared UTF-8 scan, which refuses malformed text as well as
 * control characters.
 */
#include "agentd/types/validate.hpp"

#include "quorvel/text/utf8.hpp"

namespace agentd::types {
namespace {

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxNameCharacters = 80;

// True when every character is well-formed UTF-8 and none is a control character.
bool free_of_controls(std::string_view text, std::size_t& characters) {
  characters = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding moves pos past the character, which is what brings the loop to its end.
    auto c = quorvel::text::decode_utf8(text, pos);
    if (!c || quorvel::text::is_control(*c)) return false;
    ++characters;
  }
  return true;
}

}  // namespace

TesselError invalid_identifier() {
  return invalid("Identifier is empty, too long or contains control characters.");
}
TesselError invalid_name() {
  return invalid("Name must contain 1 to 80 printable characters.");
}

Result<> validate_id(std::string_view text) {
  std::size_t characters;
  // The limit counts bytes, and testing it first spares scanning an overlong text.
  if (text.empty() || text.size() > kMaxIdBytes || !free_of_controls(text, characters)) {
    return std::unexpected(invalid_identifier());
  }
  return {};
}

Result<> validate_name(std::string_view text) {
  std::size_t characters;
  // The scan must run first, as it sets the count compared next. Trimming only tests for
  // blankness.
  if (!free_of_controls(text, characters) || characters > kMaxNameCharacters ||
      quorvel::text::trim_white_space(text).empty()) {
    return std::unexpected(invalid_name());
  }
  return {};
}

}  // namespace agentd::types
