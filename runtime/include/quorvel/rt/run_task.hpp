#pragma once
// Running one coroutine to completion from a plain thread, for tests and small tools.

#include <asio.hpp>

#include <exception>
#include <future>
#include <optional>
#include <string>

#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

// On a fresh io_context of the calling thread; an escaped exception is rethrown here.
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

// On `executor` (a strand where the task races waits), waiting on this thread; an
// escaped exception is logged under `name` and gives T{}.
template <class T, class Executor>
T block_on(const Executor& executor, Task<T> task, std::string name) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(
      executor, std::move(task),
      [&promise, log = LogEscapedException{std::move(name)}](std::exception_ptr error, T value) {
        log(error);
        promise.set_value(error ? T{} : std::move(value));
      });
  return future.get();
}

}  // namespace quorvel::rt
