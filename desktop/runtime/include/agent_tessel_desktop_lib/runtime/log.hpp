#pragma once
// The shell runtime's log records, under the target the application's log filter passes.

#include <memory>

#include <spdlog/logger.h>

namespace agent_tessel_desktop_lib::runtime {

inline constexpr const char* kLogTarget = "agent_tessel_desktop_lib::runtime";

// The logger of kLogTarget; made on first use with the default logger's sinks when the
// application has not registered one under that name.
std::shared_ptr<spdlog::logger> log();

}  // namespace agent_tessel_desktop_lib::runtime
