#pragma once
// Byte sequences an interface name may hold, well-formed UTF-8 or not, with what the lossy
// decoding of a name makes of each (every ill-formed sequence one U+FFFD: the longest start
// of a well-formed sequence counts as one). Shared by the tests of every decoder of names.
// Each is a valid Linux interface name (under 16 bytes, no '/', ':', white space or 0xA0),
// and no two decode alike (a list of interfaces is keyed by the decoded name).

#include <string>
#include <vector>

namespace ostrel::testing {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string decoded;
  bool valid;
};

inline const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"ASCII", "eth0", "eth0", true},
      {"two bytes", "eth\xc3\xa9", "eth\xc3\xa9", true},
      {"three bytes",
       "\xe2\x82\xac"
       "0",
       "\xe2\x82\xac"
       "0",
       true},
      {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
      {"overlong two-byte form", "o\xc0\xaf", "o\xef\xbf\xbd\xef\xbf\xbd", false},
      {"overlong three-byte form", "o\xe0\x80\xaf", "o\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"overlong four-byte form", "o\xf0\x80\x80\xaf",
       "o\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"surrogate", "s\xed\xbf\xbf", "s\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"lead 0xF5", "f\xf5\x80\x80\x80", "f\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       false},
      {"lead 0xF7", "g\xf7\xbf\xbf\xbf", "g\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       false},
      {"above U+10FFFF", "h\xf4\x90\x80\x80", "h\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       false},
      {"lone continuation byte",
       "c\x80"
       "1",
       "c\xef\xbf\xbd"
       "1",
       false},
      {"cut three-byte sequence", "t\xe2\x82", "t\xef\xbf\xbd", false},
      {"0xFF between letters",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b",
       false},
  };
  return cases;
}

}  // namespace ostrel::testing
