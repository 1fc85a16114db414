#pragma once
// The user-interface thread: the thread that runs GLib's default main context (the GTK
// loop). Every GTK and WebKit call happens there; tasks reach it through these calls.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quorvel/rt/task.hpp"

namespace quorvel::shell {

// Runs `work` on the user-interface thread at its next turn (never inline). Callable from
// any thread, also before the loop runs (the work then waits for it).
void post_to_ui(std::move_only_function<void()> work);

// Whether the calling thread is the user-interface thread while its loop owns the context.
bool on_ui_thread();

// Runs `work` on the user-interface thread and waits for its result: inline when already
// there (a synchronous command would deadlock otherwise), else blocking the caller. Never
// call it from a runtime thread while the user-interface thread waits on the runtime.
template <class Work>
auto call_on_ui(Work work) -> std::invoke_result_t<Work&> {
  using Result = std::invoke_result_t<Work&>;
  if (on_ui_thread()) return work();
  std::promise<Result> promise;
  auto future = promise.get_future();
  post_to_ui([&promise, &work] {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise.set_value();
    } else {
      promise.set_value(work());
    }
  });
  return future.get();
}

// The same from a task, without blocking a runtime thread: the task resumes on its own
// executor with the result (inline when the task runs on the user-interface thread).
template <class Work>
auto on_ui(Work work) -> rt::Task<std::invoke_result_t<Work&>> {
  using Result = std::invoke_result_t<Work&>;
  static_assert(!std::is_void_v<Result>, "return a value (std::monostate) from the work");
  if (on_ui_thread()) co_return work();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [](auto handler, Work work) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        post_to_ui([shared, work = std::move(work)]() mutable {
          auto result = work();
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            std::move (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace quorvel::shell
