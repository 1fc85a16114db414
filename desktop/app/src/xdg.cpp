/*
 * Resolves a per-user base folder from an environment variable, else from a path below HOME;
 * relative, empty or unset values count as absent.
 */
#include "agent_tessel_desktop_lib/xdg.hpp"

#include <cstdlib>

namespace agent_tessel_desktop_lib {

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / home_relative;
  }
  return std::nullopt;
}

}  // namespace agent_tessel_desktop_lib
