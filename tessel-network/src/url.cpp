/*
 * Parses http, https, ws and wss URLs into their parts and joins the parts into text again.
 * parse_url cleans the input, then moves one position through scheme, authority, path, query and
 * fragment; the first part that fails ends it with nullopt. A bracketed host goes to the IPv6
 * parser, and another host through percent-decoding, UTF-8 repair and IDNA before it is tested for
 * being IPv4. Parts are stored already encoded, so serialize only has to join them.
 */
#include "tessel_network/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "idna.hpp"
#include "quorvel/text/ip_text.hpp"
#include "quorvel/text/utf8.hpp"

namespace tessel_network {
namespace {

using quorvel::text::format_ipv4;
using quorvel::text::format_ipv6_compressed;
using quorvel::text::parse_url_ipv6;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
// The caller must have checked is_ascii_hex: 'B' gives 11, but a character such as 'g' would give
// 16.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// Also serves as the list of accepted schemes, since parse_url refuses a scheme that has no
// default port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// ---------------------------------------------------------------- percent-encoding

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// A percent sign is in none of the sets, so an escape already in the input stays as it is and
// parsing a serialized URL does not encode it twice.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c >= 0x7F) return true;  // C0 control set, DEL and non-ASCII bytes
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::SpecialQuery) {
    return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
  }
  // Path set: C0 control set plus space " # < > ? ` { }.
  switch (c) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      break;
  }
  if (set == EncodeSet::Path) return false;
  // Userinfo set: path set plus / : ; = @ [ \ ] ^ |.
  switch (c) {
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Works byte by byte and appends to out, so a caller may feed it single bytes: the two bytes of a
// UTF-8 "é" become "%C3%A9" either way.
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  static const char digits[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (in_encode_set(c, set)) {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape such as "%4" or "%zz" is copied as it stands. Decoded
    // output is not scanned again, so "%2541" gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// UTF-8 decode without BOM: ill-formed sequences become U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto c = quorvel::text::decode_utf8(bytes, pos)) {
      quorvel::text::append_utf8(out, *c);
    } else {
      quorvel::text::append_utf8(out, 0xFFFD);
      ++pos;
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

bool is_forbidden_domain_code_point(unsigned char c) {
  // A percent sign can still be here after decoding, as in "a%zz.test", and makes the host fail.
  if (c <= 0x20 || c == 0x7F || c == '%') return true;  // C0 controls, space, DEL
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// An IPv4 number: decimal, 0x hexadecimal or 0 octal. nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero; a single "0" stays
  // decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_ascii_hex(c))
      digit = hex_value(c);
    else if (radix == 10 && is_ascii_digit(c))
      digit = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7')
      digit = c - '0';
    else
      return std::nullopt;
    value = value * radix + digit;
    // Capping keeps a long run of digits from wrapping round to a small value. The cap is just
    // under 2^40, so one more digit still fits 64 bits, and it lies above the largest limit
    // parse_ipv4_host applies, 2^32.
    if (value > 0xFFFF'FFFFull * 256) value = 0xFFFF'FFFFull * 256;  // stays "too big"
  }
  return value;
}

// Decides whether a host must be read as IPv4. Only the last label counts, and one trailing dot is
// ignored: "a.1" and "a.0x1." qualify, "1.a" does not.
bool ends_in_a_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // "09" is no valid octal number but still counts here, so such a host is refused by
  // parse_ipv4_host and does not pass as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  return format_ipv4(bytes);
}

std::optional<std::string> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_url_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    // Appended, not "[" + text: g++ 12 warns of an impossible memcpy size in that form.
    std::string bracketed = "[";
    bracketed += format_ipv6_compressed(*address);
    bracketed += ']';
    return bracketed;
  }
  // Decoding has to come before IDNA so that escaped letters are mapped like plain ones:
  // "%41.test" ends up as "a.test".
  const std::string domain = utf8_decode_lossy(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  // Checked on the ASCII result and not on the input, because IDNA mapping can turn other
  // characters into forbidden ones, such as a fullwidth solidus into "/".
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  // Tested after the mapping as well, so an address written in fullwidth digits is recognised as
  // IPv4.
  if (ends_in_a_number(*ascii)) return parse_ipv4_host(*ascii);
  return ascii;
}

// ---------------------------------------------------------------- the parser

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
// Escaped dots count because percent_encode leaves "%2e" untouched in the path buffer.
bool is_double_dot(std::string_view s) {
  if (s.size() < 2) return false;
  auto lower = std::string(s);
  for (auto& c : lower) c = to_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The input after the scheme's "://" is split at the first of these.
bool ends_authority(char c) {
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The returned 0 only means success; the port itself goes out through the reference. Empty digits,
// as in "host:", are accepted and leave the port unset.
std::optional<std::size_t> parse_port(std::string_view digits, std::string_view scheme,
                                      std::optional<std::uint16_t>& port) {
  port.reset();
  if (digits.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value far from overflow, while leading zeros as in "00080"
    // do no harm.
    if (value > 65535) return std::nullopt;
  }
  if (value != default_port(scheme)) port = static_cast<std::uint16_t>(value);
  return 0;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken below point into this string, so it must not change once the authority has
  // been cut out.
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }

  Url url;
  std::size_t pos = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
  while (pos < input.size() && (is_ascii_alpha(input[pos]) || is_ascii_digit(input[pos]) ||
                                input[pos] == '+' || input[pos] == '-' || input[pos] == '.')) {
    url.scheme.push_back(to_lower(input[pos++]));
  }
  if (pos >= input.size() || input[pos] != ':' || !default_port(url.scheme)) return std::nullopt;
  ++pos;
  // Special schemes take any run of slashes and backslashes before the authority.
  while (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;

  std::size_t authority_end = pos;
  while (authority_end < input.size() && !ends_authority(input[authority_end])) ++authority_end;
  std::string_view authority = std::string_view(input).substr(pos, authority_end - pos);
  pos = authority_end;

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
    // Only the first colon splits; later ones are encoded into the password. Without a colon,
    // substr takes the whole text as the username.
    const auto colon = credentials.find(':');
    percent_encode(url.username, credentials.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(url.password, credentials.substr(colon + 1), EncodeSet::Userinfo);
    }
  }

  // The host ends at a colon outside brackets.
  std::size_t host_end = 0;
  // The colons of an IPv6 address must not end the host: in "[::1]:80" the loop stops at index 5.
  bool in_brackets = false;
  for (; host_end < authority.size(); ++host_end) {
    const char c = authority[host_end];
    if (c == ':' && !in_brackets) break;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  if (host_end == 0) return std::nullopt;
  auto host = parse_host(authority.substr(0, host_end));
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  if (host_end < authority.size()) {
    if (!parse_port(authority.substr(host_end + 1), url.scheme, url.port)) return std::nullopt;
  }

  // Path: segments separated by / or \, with dot segments resolved.
  if (pos < input.size() && (input[pos] == '/' || input[pos] == '\\')) ++pos;
  // Holds the current segment in encoded form until a separator or the end of the path decides
  // what becomes of it.
  std::string buffer;
  for (;; ++pos) {
    const bool at_end = pos >= input.size() || input[pos] == '?' || input[pos] == '#';
    const char c = at_end ? '\0' : input[pos];
    if (at_end || c == '/' || c == '\\') {
      const bool slash = !at_end;
      if (is_double_dot(buffer)) {
        // At the root there is nothing to remove, so extra ".." segments have no effect.
        if (!url.path.empty()) url.path.pop_back();
        // A final dot segment leaves an empty segment for the trailing slash: "/a/b/.." becomes
        // {"a", ""}, written "/a/". An inner one, as in "/a/b/../c", just gives {"a", "c"}.
        if (!slash) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      // Leaves pos on the "?" or "#", which the steps below look for.
      if (at_end) break;
    } else {
      percent_encode(buffer, std::string_view(&input[pos], 1), EncodeSet::Path);
    }
  }

  if (pos < input.size() && input[pos] == '?') {
    const auto hash = input.find('#', pos);
    const std::size_t end = hash == std::string::npos ? input.size() : hash;
    // Set even when nothing follows the "?", so an empty query stays distinct from an absent one
    // and serialize writes the "?" back.
    url.query.emplace();
    percent_encode(*url.query, std::string_view(input).substr(pos + 1, end - pos - 1),
                   EncodeSet::SpecialQuery);
    pos = end;
  }
  if (pos < input.size() && input[pos] == '#') {
    url.fragment.emplace();
    percent_encode(*url.fragment, std::string_view(input).substr(pos + 1), EncodeSet::Fragment);
  }
  return url;
}

// Adds no encoding of its own. A password without a username is written ":password@".
std::string Url::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += "@";
  }
  out += host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  for (const auto& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace tessel_network
