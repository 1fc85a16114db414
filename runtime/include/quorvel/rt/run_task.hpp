#pragma once
// Running one coroutine to completion from a plain thread, for tests and small tools.

#include <asio.hpp>

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <type_traits>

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

// What block_on does with an exception that escaped the task (a programming fault).
enum class EscapedException {
  logged,    // logged under the task's name; the result is T{}
  rethrown,  // rethrown on the waiting thread, where a test or a benchmark fails on it
};

// On `executor` (a strand where the task races waits), waiting on this thread.
template <class T, class Executor>
T block_on(const Executor& executor, Task<T> task, std::string name,
           EscapedException escaped = EscapedException::logged) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto finish = [&promise, escaped, log = LogEscapedException{std::move(name)}](
                    std::exception_ptr error, auto&&... value) {
    if (error && escaped == EscapedException::rethrown) return promise.set_exception(error);
    log(error);
    if constexpr (std::is_void_v<T>) {
      promise.set_value();
    } else if (error) {
      promise.set_value(T{});
    } else {
      promise.set_value(std::move(value)...);
    }
  };
  asio::co_spawn(executor, std::move(task), std::move(finish));
  return future.get();
}

}  // namespace quorvel::rt
