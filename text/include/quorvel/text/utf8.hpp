#pragma once
// UTF-8 checks and Unicode white space, on byte strings.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos`, advancing `pos`; nullopt on ill-formed input (pos unchanged).
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);

// The number of code points in well-formed UTF-8; nullopt when ill-formed.
std::optional<std::size_t> count_code_points(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// C0 controls, DEL and the C1 controls (below U+0020, U+007F to U+009F).
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// `text` without leading and trailing White_Space; `text` must be well-formed UTF-8.
std::string_view trim_white_space(std::string_view text);

// The UTF-8 bytes of one code point, appended to `out`.
void append_utf8(std::string& out, char32_t c);

// `bytes` with each ill-formed sequence replaced by one U+FFFD: the longest start of a
// well-formed sequence counts as one (a truncated character gives one replacement,
// not one per byte).
std::string replace_ill_formed(std::string_view bytes);

}  // namespace quorvel::text
