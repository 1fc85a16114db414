/*
 * Finds the spdlog logger registered under kLogTarget, or builds and registers one at info level
 * that writes to the default logger's sinks.
 */
#include "agent_tessel_desktop_lib/runtime/log.hpp"

#include <spdlog/spdlog.h>

namespace agent_tessel_desktop_lib::runtime {

std::shared_ptr<spdlog::logger> log() {
  if (auto existing = spdlog::get(kLogTarget)) return existing;
  auto fallback = spdlog::default_logger();
  // The sink list is copied at this moment; sinks added to the default logger later are not picked
  // up.
  auto made = std::make_shared<spdlog::logger>(kLogTarget, fallback->sinks().begin(),
                                               fallback->sinks().end());
  made->set_level(spdlog::level::info);
  try {
    spdlog::register_logger(made);
  } catch (...) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(kLogTarget)) return existing;
  }
  return made;
}

}  // namespace agent_tessel_desktop_lib::runtime
