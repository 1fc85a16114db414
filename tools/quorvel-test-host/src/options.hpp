#pragma once
// The test host's command line.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::test_host {

struct Options {
  std::string data;
  // The relay every start_network gives the endpoint when its settings name none, with
  // its access key (never printed).
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_key;
  // Where the access key is read from instead (--relay-key-file): a file's first line,
  // or for "-" the first line of standard input, before the first command.
  std::optional<std::string> relay_key_file;
  // The CA certificates (PEM) every relay's certificate is checked against instead of the
  // system trust store.
  std::optional<std::string> relay_ca;
};

inline constexpr std::string_view kUsage =
    "usage: quorvel-test-host --data DIR [--relay URL [--relay-key-file FILE | --relay-key KEY]]\n"
    "                         [--relay-ca FILE]\n";

// The arguments after the program name; nothing on a usage error.
std::optional<Options> parse_options(std::span<const std::string_view> args);

}  // namespace quorvel::test_host
