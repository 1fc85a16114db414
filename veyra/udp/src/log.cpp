/*
 * Reuses the registered "veyra::udp" logger, or registers a clone of the default one, once on
 * first use.
 */
#include "log.hpp"

namespace veyra::udp::detail {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("veyra::udp")) return existing;
    auto made = spdlog::default_logger()->clone("veyra::udp");
    spdlog::register_logger(made);
    return made;
  }();
  return *logger;
}

}  // namespace veyra::udp::detail
