#include "quorvel/text/ip_text.hpp"

#include <net/if.h>

#include <fmt/format.h>

namespace quorvel::text {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first longest run of at least two zero pieces: [start, start + length).
std::pair<int, int> longest_zero_run(const Ipv6Pieces& address, int pieces) {
  int best_start = -1, best_length = 0;
  for (int i = 0; i < pieces;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < pieces && address[j] == 0) ++j;
    if (j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  if (best_length < 2) return {-1, 0};
  return {best_start, best_length};
}

// `pieces` groups of hexadecimal text with the longest zero run as "::".
std::string format_groups(const Ipv6Pieces& address, int pieces) {
  auto [start, length] = longest_zero_run(address, pieces);
  std::string out;
  for (int i = 0; i < pieces; ++i) {
    if (i == start) {
      out += "::";
      i += length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", address[i]);
  }
  return out;
}

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool eat(char c) {
    if (peek() != c || done()) return false;
    ++pos_;
    return true;
  }
  std::size_t pos() const { return pos_; }
  // The text from here up to (not including) `end` or the end of the text.
  std::string_view take_until(char end) {
    const std::size_t start = pos_;
    while (!done() && peek() != end) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  void reset(std::size_t pos) { pos_ = pos; }

  enum class LeadingZero { refused, allowed };

  // Decimal number, at least one digit; `max_digits` 0 for no limit.
  template <class T>
  std::optional<T> decimal(T max, std::size_t max_digits, LeadingZero leading_zero) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    while (!done() && is_digit(peek()) && (max_digits == 0 || pos_ - start < max_digits)) {
      value = value * 10 + static_cast<std::uint64_t>(peek() - '0');
      ++pos_;
      if (value > max) return fail(start);
    }
    if (pos_ == start) return fail(start);
    if (leading_zero == LeadingZero::refused && pos_ - start > 1 && text_[start] == '0')
      return fail(start);
    return static_cast<T>(value);
  }
  std::optional<std::uint16_t> hex_group() {
    const std::size_t start = pos_;
    std::uint32_t value = 0;
    while (pos_ - start < 4 && hex_digit(peek()) >= 0 && !done()) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit(peek()));
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }

 private:
  std::nullopt_t fail(std::size_t start) {
    pos_ = start;
    return std::nullopt;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Ipv4Bytes> read_ipv4(Cursor& in) {
  const std::size_t start = in.pos();
  Ipv4Bytes bytes{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !in.eat('.')) {
      in.reset(start);
      return std::nullopt;
    }
    auto octet = in.decimal<std::uint8_t>(255, 3, Cursor::LeadingZero::refused);
    if (!octet) {
      in.reset(start);
      return std::nullopt;
    }
    bytes[i] = *octet;
  }
  return bytes;
}

// Up to `limit` groups, an IPv4 tail allowed as the last two; gives the count read
// and whether it ended in IPv4.
std::pair<int, bool> read_groups(Cursor& in, std::uint16_t* groups, int limit) {
  for (int i = 0; i < limit; ++i) {
    const std::size_t before = in.pos();
    if (i < limit - 1) {
      if (i == 0 || in.eat(':')) {
        if (auto v4 = read_ipv4(in)) {
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
        in.reset(before);
      }
    }
    if (i > 0 && !in.eat(':')) return {i, false};
    auto group = in.hex_group();
    if (!group) {
      in.reset(before);
      return {i, false};
    }
    groups[i] = *group;
  }
  return {limit, false};
}

std::optional<Ipv6Pieces> read_ipv6(Cursor& in) {
  Ipv6Pieces head{};
  auto [head_size, head_ipv4] = read_groups(in, head.data(), 8);
  if (head_size == 8) return head;
  if (head_ipv4) return std::nullopt;
  if (!in.eat(':') || !in.eat(':')) return std::nullopt;
  Ipv6Pieces tail{};
  // "::" stands for at least one group.
  auto [tail_size, tail_ipv4] = read_groups(in, tail.data(), 8 - (head_size + 1));
  (void)tail_ipv4;
  Ipv6Pieces address{};
  for (int i = 0; i < head_size; ++i) address[i] = head[i];
  for (int i = 0; i < tail_size; ++i) address[8 - tail_size + i] = tail[i];
  return address;
}

// The zone after "%": a decimal index, or where allowed the name of one of this machine's
// interfaces (everything up to the closing bracket).
std::optional<std::uint32_t> read_zone(Cursor& in, ZoneSyntax zones) {
  const std::size_t start = in.pos();
  auto index = in.decimal<std::uint32_t>(0xFFFF'FFFFu, 0, Cursor::LeadingZero::allowed);
  if (index && in.peek() == ']') return index;
  in.reset(start);
  if (zones != ZoneSyntax::index_or_interface_name) return std::nullopt;
  const std::string name(in.take_until(']'));
  if (name.empty() || name.size() >= IF_NAMESIZE) return std::nullopt;
  // if_nametoindex answers 0 for a name no interface has.
  const unsigned found = ::if_nametoindex(name.c_str());
  if (found == 0) return std::nullopt;
  return static_cast<std::uint32_t>(found);
}

}  // namespace

std::string format_ipv4(const Ipv4Bytes& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::optional<Ipv6Pieces> parse_url_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto c = [&](std::size_t at) { return at < input.size() ? input[at] : '\0'; };
  auto eof = [&](std::size_t at) { return at >= input.size(); };
  if (c(p) == ':' && !eof(p)) {
    if (c(p + 1) != ':' || eof(p + 1)) return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!eof(p)) {
    if (piece == 8) return std::nullopt;
    if (c(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && !eof(p) && hex_digit(c(p)) >= 0) {
      value = value * 16 + hex_digit(c(p));
      ++p, ++length;
    }
    if (!eof(p) && c(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!eof(p)) {
        std::optional<int> ipv4_piece;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (eof(p) || !is_digit(c(p))) return std::nullopt;
        while (!eof(p) && is_digit(c(p))) {
          const int number = c(p) - '0';
          if (!ipv4_piece)
            ipv4_piece = number;
          else if (*ipv4_piece == 0)
            return std::nullopt;
          else
            ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!eof(p) && c(p) == ':') {
      ++p;
      if (eof(p)) return std::nullopt;
    } else if (!eof(p)) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string format_ipv6_compressed(const Ipv6Pieces& address) {
  return format_groups(address, 8);
}

std::string format_ipv6(const Ipv6Pieces& a) {
  const bool mapped =
      a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xFFFF;
  if (!mapped) return format_groups(a, 8);
  return fmt::format("::ffff:{}.{}.{}.{}", a[6] >> 8, a[6] & 0xFF, a[7] >> 8, a[7] & 0xFF);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text, ZoneSyntax zones) {
  Cursor in(text);
  if (in.eat('[')) {
    auto address = read_ipv6(in);
    if (!address) return std::nullopt;
    std::uint32_t zone = 0;
    if (in.eat('%')) {
      auto value = read_zone(in, zones);
      if (!value) return std::nullopt;
      zone = *value;
    }
    if (!in.eat(']') || !in.eat(':')) return std::nullopt;
    auto port = in.decimal<std::uint16_t>(65535, 0, Cursor::LeadingZero::allowed);
    if (!port || !in.done()) return std::nullopt;
    return SocketAddressV6{*address, zone, *port};
  }
  auto address = read_ipv4(in);
  if (!address || !in.eat(':')) return std::nullopt;
  auto port = in.decimal<std::uint16_t>(65535, 0, Cursor::LeadingZero::allowed);
  if (!port || !in.done()) return std::nullopt;
  return SocketAddressV4{*address, *port};
}

std::string format_socket_address(const SocketAddress& address) {
  if (const auto* v4 = std::get_if<SocketAddressV4>(&address)) {
    return fmt::format("{}:{}", format_ipv4(v4->address), v4->port);
  }
  const auto& v6 = std::get<SocketAddressV6>(address);
  std::string zone = v6.zone != 0 ? fmt::format("%{}", v6.zone) : std::string();
  return fmt::format("[{}{}]:{}", format_ipv6(v6.address), zone, v6.port);
}

}  // namespace quorvel::text
