#pragma once
// The completion handler of the relay's tasks: our code does not throw, so an exception
// that reaches a task's end is a programming fault, logged instead of lost.

#include <exception>
#include <string_view>

#include "quorvel/log/log.hpp"

namespace quorvel::relay_server {

inline void log_escaped(std::string_view task, std::exception_ptr error) {
  if (!error) return;
  auto& log = quorvel::log::logger("quorvel_relay");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log.error("{} task ended with an exception: {}", task, e.what());
  } catch (...) {
    log.error("{} task ended with an unknown exception", task);
  }
}

}  // namespace quorvel::relay_server
