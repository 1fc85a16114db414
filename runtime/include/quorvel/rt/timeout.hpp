#pragma once
// Racing a task against a clock. The loser is cancelled and awaited, so nothing
// of it runs on after the race returns.

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::rt {

// The task's result, or nullopt when `limit` ran out first.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::duration limit, Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || clock.sleep_for(limit));
  if (result.index() == 0) co_return std::optional<T>(std::get<0>(std::move(result)));
  co_return std::nullopt;
}

// True when the task finished before `limit` ran out.
inline Task<bool> with_timeout(Clock& clock, Clock::duration limit, Task<> task) {
  using namespace asio::experimental::awaitable_operators;
  auto result = co_await (std::move(task) || clock.sleep_for(limit));
  co_return result.index() == 0;
}

}  // namespace quorvel::rt
