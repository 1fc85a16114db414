#pragma once
// Waiting for a result in a test without hanging the suite: a future that is not ready
// within its limit fails the test with what did not happen and ends the process, since
// the task that should have made it ready still runs and holds the test's state.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string_view>

namespace quorvel::sys::testing {

// Long enough for any wait of a healthy test on a loaded machine, short enough to
// fail well within a test's time limit.
inline constexpr std::chrono::seconds kLongestWait{30};

// Reports `what` (what the test waited for) with the caller's line, then aborts.
[[noreturn]] inline void never_happened(std::string_view what, std::chrono::milliseconds limit,
                                        const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: Failure\n%.*s did not happen within %lld ms\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data(),
               static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::abort();
}

// The future's value once it is ready; never_happened when `limit` passes first.
template <class T>
T get_within(std::future<T>& future, std::string_view what,
             std::chrono::milliseconds limit = kLongestWait,
             const std::source_location& where = std::source_location::current()) {
  if (future.wait_for(limit) != std::future_status::ready) never_happened(what, limit, where);
  return future.get();
}

template <class T>
T get_within(std::future<T>&& future, std::string_view what,
             std::chrono::milliseconds limit = kLongestWait,
             const std::source_location& where = std::source_location::current()) {
  return get_within(future, what, limit, where);
}

}  // namespace quorvel::sys::testing
