#pragma once
// The records of the rebinding socket go to the "veyra::udp" logger.

#include <spdlog/spdlog.h>

namespace veyra::udp::detail {

spdlog::logger& log();

}  // namespace veyra::udp::detail
