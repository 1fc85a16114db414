#pragma once
// The test host's commands: one daemon operation each, camelCase arguments.

#include <memory>
#include <string>

#include "agentd/daemon.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::test_host {

// The answer of one command: its value, or the error object {"code", "message"}.
struct Answer {
  bool ok = true;
  quorvel::json::Json value;
};

quorvel::rt::Task<Answer> run_command(std::shared_ptr<agentd::Daemon> daemon,
                                      std::string name, quorvel::json::Json args);

}  // namespace quorvel::test_host
