#pragma once
#include <asio.hpp>

#include <chrono>
#include <optional>

#include "quorvel/rt/task.hpp"

// Runs one coroutine to completion on a fresh io_context and returns its result.
template <class T>
T run_task(quorvel::rt::Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  return std::move(*result);
}
