#include "quorvel/sys/process_identity.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace quorvel::sys {
namespace {

std::optional<std::string> first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line.empty()) return std::nullopt;
  return line;
}

// Field 22 of the stat line. The command name (field 2) is in parentheses and may hold
// spaces and parentheses itself, so fields are counted after its last ')'.
std::optional<std::uint64_t> start_ticks(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number < 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<std::string> current_boot_id() {
  return first_line("/proc/sys/kernel/random/boot_id");
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto boot = current_boot_id();
  auto stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  if (!boot || !stat) return std::nullopt;
  auto ticks = start_ticks(*stat);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{pid, *ticks, std::move(*boot)};
}

}  // namespace quorvel::sys
