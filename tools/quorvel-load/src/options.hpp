#pragma once
// quorvel-load's command line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::load {

extern const char* const kUsage;

enum class Probes { none, all };

// The shape of a load run, as the command line gives it and the run takes it.
struct LoadShape {
  std::uint32_t connections = 32;
  std::uint32_t streams = 8;
  std::chrono::milliseconds run{60'000};
  std::string method = "ListAgents";
  std::string body = "null";
  std::uint32_t timeout_ms = 30'000;
  Probes probes = Probes::all;
};

struct Options : LoadShape {
  std::filesystem::path key_dir;
  std::optional<std::uint32_t> print_ids;  // --ids N: print the first N device ids and stop
  std::string host;
  std::string addr;
};

std::optional<Options> parse_options(int argc, char** argv);

}  // namespace quorvel::load
