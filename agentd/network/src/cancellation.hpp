#pragma once

#include "quorvel/rt/task.hpp"

namespace agentd::network::detail {

// Whether the running task has been asked to stop (its waits then no longer block).
inline quorvel::rt::Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace agentd::network::detail
