#pragma once
// The command line: global options, the subcommand and its own arguments.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wyr_protocol/messages.hpp"

namespace quorvel::peer_tool {

extern const char* const kUsage;

struct Options {
  std::string key_file;
  std::optional<std::string> host;
  std::optional<std::string> addr;
  std::vector<std::string> binds;
  std::string alpn = wyr_protocol::kAlpn;
  std::chrono::milliseconds timeout{10000};
  // The relay of the endpoint (--relay), its access key and a CA file of its own; the key
  // is never printed.
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_key;
  // Where the access key is read from instead (--relay-key-file; "-" standard input).
  std::optional<std::string> relay_key_file;
  std::optional<std::string> relay_ca;
  std::string subcommand;
  std::vector<std::string> arguments;
};

std::optional<Options> parse_options(int argc, char** argv);

// A subcommand's arguments: the positional ones in order, and the value of each option
// given (the last one when an option is repeated).
struct SplitArguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string, std::less<>> options;

  // The value of `name`, or nullopt when it was not given.
  std::optional<std::string> option(std::string_view name) const;
};

// Each word that is one of `option_names` takes the next word as its value, whatever it
// is; every other word is positional. nullopt when an option's value is missing.
std::optional<SplitArguments> split_arguments(const std::vector<std::string>& arguments,
                                              std::initializer_list<std::string_view> option_names);

// A count written in decimal digits only.
std::optional<std::uint64_t> parse_count(const std::string& text);
// A millisecond count written in decimal digits only.
std::optional<std::chrono::milliseconds> parse_milliseconds(const std::string& text);

}  // namespace quorvel::peer_tool
