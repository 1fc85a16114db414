#pragma once
// The command line: global options, the subcommand and its own arguments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::peer_tool {

extern const char* const kUsage;

struct Options {
  std::string key_file;
  std::optional<std::string> host;
  std::optional<std::string> addr;
  std::vector<std::string> binds;
  std::string alpn = "agent-tessel/1";
  std::chrono::milliseconds timeout{10000};
  std::string subcommand;
  std::vector<std::string> arguments;
};

std::optional<Options> parse_options(int argc, char** argv);

// A count written in decimal digits only.
std::optional<std::uint64_t> parse_count(const std::string& text);
// A millisecond count written in decimal digits only.
std::optional<std::chrono::milliseconds> parse_milliseconds(const std::string& text);

}  // namespace quorvel::peer_tool
