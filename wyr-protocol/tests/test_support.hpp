/*
 * Converts between byte strings, hex text and byte spans for the tests, and makes run_task
 * available in the test namespace.
 */
#pragma once
#include <asio.hpp>

#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvel/rt/run_task.hpp"

namespace wyr_protocol::test {

// "00 0a ff" from bytes.
inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Bytes from hex text; spaces are ignored.
inline std::string unhex(std::string_view text) {
  std::string out;
  // Holds the first digit of a pair, or -1 when none is waiting, since 0 is a valid digit. For
  // "0a", high becomes 0, then 0 * 16 + 10 is stored.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int value =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = value;
    } else {
      out.push_back(static_cast<char>(high * 16 + value));
      high = -1;
    }
  }
  return out;
}

// The span borrows the string's memory, so a temporary argument lasts only until the end of the
// full expression.
inline std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using quorvel::rt::run_task;

}  // namespace wyr_protocol::test
