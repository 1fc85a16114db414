#pragma once
// The shell runtime's log records, under a target the application's log filter passes.

#include <string_view>

#include "quorvel/log/log.hpp"

namespace agent_tessel_desktop_lib::runtime {

inline constexpr std::string_view kLogTarget = "agent_tessel_desktop_lib::runtime";

inline quorvel::log::Logger& log() {
  return quorvel::log::logger(kLogTarget);
}

}  // namespace agent_tessel_desktop_lib::runtime
