#pragma once

#include <string>

#include "quorvel/json/json.hpp"

namespace agentd::types {

// One in-process event of the daemon. It never leaves the process.
struct DaemonEvent {
  std::string service_instance;
  std::string revision;  // decimal text of the counter after this event's increment
  std::string name;      // e.g. "process-changed"
  quorvel::json::Json payload;
};

}  // namespace agentd::types
