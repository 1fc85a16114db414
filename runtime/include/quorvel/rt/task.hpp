#pragma once
// Coroutine vocabulary shared by every asynchronous part of the host.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <exception>
#include <string>

#include "quorvel/log/log.hpp"

namespace quorvel::rt {

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token that reports errors as values: `auto [ec, n] = co_await op(nothrow);`.
// Plain use_awaitable throws, a cancelled timer included.
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Whether the running task has been asked to stop. A task that turned off
// throw_if_cancelled must ask between its waits: a cancellation emitted while a wait's
// completion was already queued reached no pending wait, and only the state tells of it.
inline Task<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Completion handler for co_spawn that logs an escaped exception instead of losing it.
// Our code does not throw across task boundaries; an exception here is a programming fault.
struct LogEscapedException {
  std::string task_name;
  static quorvel::log::Logger& log() { return quorvel::log::logger("quorvel::rt"); }
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log().error("task {} ended with an exception: {}", task_name, e.what());
    } catch (...) {
      log().error("task {} ended with an unknown exception", task_name);
    }
  }
};

}  // namespace quorvel::rt
