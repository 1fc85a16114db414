/*
 * Strict UTF-8 reading, validation, counting, trimming, writing and repair over byte views, with
 * no state between calls. decode_utf8 holds the rules for one character, and the other readers
 * walk a byte position through it. They differ in what a failure means: validation and counting
 * give up, trimming keeps the rest of the text, and replacement writes U+FFFD. A failed decode
 * leaves the position where it was, so a caller that carries on must move it itself.
 */
#include "quorvel/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel::text {

std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // pos is below the size here, so the subtraction cannot wrap; the check keeps the loop's reads
  // inside the view.
  if (bytes.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 AF has a valid shape but yields 0x2F, below 0x80.
  // Surrogates (ED A0 80 is 0xD800) and values past the last code point (F4 90 80 80 is 0x110000)
  // fit the bit patterns too and are refused here.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case in agent output and JSON: eight bytes at a time
    // while none has its high bit set.
    if (bytes.size() - pos >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // Copied because the position need not be aligned for a 64-bit read. Byte order does not
      // matter, as the mask is the same in each byte.
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8(bytes, pos)) return false;
  }
  return true;
}

// One ill-formed sequence voids the whole count; empty input counts as 0.
std::optional<std::size_t> count_code_points(std::string_view bytes) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < bytes.size()) {
    if (!decode_utf8(bytes, pos)) return std::nullopt;
    ++count;
  }
  return count;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto c = decode_utf8(text, next);
    // Decoding moves `next`, not `begin`, so the first character to keep, or an ill-formed byte,
    // stays in the result.
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  // Scan forward to find the end of the last character that is not white space.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    // Past an ill-formed sequence no character boundary is known, so the tail is kept whole,
    // trailing white space included.
    if (!c) return text.substr(begin);
    // pos is already past the character: for "a b " end becomes 1, then 3, and the last space
    // leaves it there.
    if (!is_white_space(*c)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// Does not check c: a surrogate would come out as three bytes that decode_utf8 refuses. U+00E9
// gives 0xC0 | 0x03 and 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// How many bytes starting at `pos` begin a well-formed sequence without completing one;
// at least 1, so the scan always moves on.
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Some leads narrow the second byte: lower values after E0 or F0 would be overlong, higher
    // ones after ED a surrogate, and after F4 too large. So in E0 80 AF the lead stands alone.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && pos + taken < bytes.size()) {
    const unsigned char next = byte(pos + taken);
    const unsigned char low = taken == 1 ? second_low : 0x80;
    const unsigned char high = taken == 1 ? second_high : 0xBF;
    // The offending byte is not taken, as it may start a character: F0 9F 98 'x' gives 3 and 'x'
    // is read next.
    if (next < low || next > high) break;
    ++taken;
  }
  return taken;
}

}  // namespace

std::string replace_ill_formed(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (decode_utf8(bytes, pos)) {
      out.append(bytes.substr(start, pos - start));
    } else {
      append_utf8(out, 0xFFFD);
      // The failed decode left pos on the bad lead byte, which is where the measuring has to
      // begin.
      pos += ill_formed_length(bytes, pos);
    }
  }
  return out;
}

}  // namespace quorvel::text
