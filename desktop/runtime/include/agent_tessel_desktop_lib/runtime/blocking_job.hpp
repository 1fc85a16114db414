#pragma once
// A job on the blocking pool whose own abnormal end (an exception escaping the library
// code it runs) is told apart from the result it returns.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvel/rt/runtime.hpp"

namespace agent_tessel_desktop_lib::runtime {

// The job's result, or nullopt when the job itself failed instead of returning.
template <class Work>
quorvel::rt::Task<std::optional<std::invoke_result_t<Work&>>> run_blocking_job(
    asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  try {
    auto running = quorvel::rt::run_blocking(pool, std::move(work));
    co_return std::optional<Result>(co_await std::move(running));
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace agent_tessel_desktop_lib::runtime
