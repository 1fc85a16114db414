#pragma once
// Runs one coroutine to completion on a fresh io_context of the calling thread, for
// tests and small tools. An exception that escapes the coroutine is rethrown here.

#include <asio.hpp>

#include <exception>
#include <optional>

#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

template <class T>
T run_task(Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace quorvel::rt
