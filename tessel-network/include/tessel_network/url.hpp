#pragma once
// The part of the WHATWG URL Standard that relay URLs need: absolute URLs of the
// special schemes http, https, ws and wss (no base URL, no file: URLs, no opaque
// paths), parsed and serialized as the Standard's basic URL parser does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel_network {

struct Url {
  std::string scheme;                 // lower case
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::string host;                   // serialized: ASCII domain, dotted IPv4 or [IPv6]
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::vector<std::string> path;      // segments, percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL serializer's output, e.g. "https://relay.example.com:8443/".
  std::string serialize() const;
  bool operator==(const Url&) const = default;
};

// nullopt when the text is not a valid absolute URL of a supported scheme.
std::optional<Url> parse_url(std::string_view text);

}  // namespace tessel_network
