// Waiting on a task from a plain thread: what comes back, and where an exception that
// escaped the task goes under each policy.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/log/capture.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace quorvel::rt {
namespace {

enum class Ending { returns_seven, throws_standard, throws_other };

// The co_return makes this a coroutine, so the exceptions are thrown when the task runs, not when
// it is created. The thrown int is no std::exception and so has no message to log.
Task<int> ending_with(Ending ending) {
  if (ending == Ending::throws_standard) throw std::runtime_error("boom");
  if (ending == Ending::throws_other) throw 42;
  co_return 7;
}

// Carries the same endings through a task without a value: the 7 is dropped, and an exception
// passes on through the co_await.
Task<> void_ending_with(Ending ending) {
  co_await ending_with(ending);
}

TEST(BlockOn, AnEscapedExceptionGivesTheDefaultValueOrIsRethrownAsAsked) {
  struct Case {
    const char* what;
    Ending ending;
    EscapedException policy;
    bool rethrown;  // whether the waiting thread sees the exception
  };
  // A policy matters only when something escapes: returning seven gives the same outcome under
  // both.
  const Case cases[] = {
      {"a value", Ending::returns_seven, EscapedException::logged, false},
      {"a value, rethrow asked", Ending::returns_seven, EscapedException::rethrown, false},
      {"a standard exception logged", Ending::throws_standard, EscapedException::logged, false},
      {"another exception logged", Ending::throws_other, EscapedException::logged, false},
      {"a standard exception rethrown", Ending::throws_standard, EscapedException::rethrown, true},
      {"another exception rethrown", Ending::throws_other, EscapedException::rethrown, true},
  };
  Runtime runtime(1, 1);
  const auto strand = asio::make_strand(runtime.executor());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Differs from both expected results, 7 and 0, so it cannot pass for either.
    int result = -1;
    bool threw = false;
    try {
      result = block_on(strand, ending_with(c.ending), "worker", c.policy);
    } catch (...) {
      threw = true;
    }
    EXPECT_EQ(threw, c.rethrown);
    if (!threw) {
      // After a logged exception there is no value to hand back, so the default int{} is expected:
      // 0 for both throwing endings.
      EXPECT_EQ(result, c.ending == Ending::returns_seven ? 7 : 0);
    }
    // Still holds the first call's outcome, so it is cleared before the task without a value runs.
    threw = false;
    try {
      block_on(strand, void_ending_with(c.ending), "worker", c.policy);
    } catch (...) {
      threw = true;
    }
    EXPECT_EQ(threw, c.rethrown) << "a task without a value";
  }
}

TEST(BlockOn, AnEscapedExceptionLoggedReachesTheLogsSinksAsAnError) {
  struct Case {
    Ending ending;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {Ending::returns_seven, {}},
      {Ending::throws_standard, {"task worker ended with an exception: boom"}},
      {Ending::throws_other, {"task worker ended with an unknown exception"}},
  };
  Runtime runtime(1, 1);
  const auto strand = asio::make_strand(runtime.executor());
  for (const auto& c : cases) {
    // Made anew for each case, so the messages compared are those of this ending alone. No policy
    // is passed below: logging is expected as the default.
    log::Capture capture({"quorvel::rt", log::Level::trace});
    (void)block_on(strand, ending_with(c.ending), "worker");
    block_on(strand, void_ending_with(c.ending), "worker");
    // Both calls log the same text, so the case's list is expected twice over: two "boom" lines
    // for the standard exception, still none for a plain return.
    auto twice = c.logged;
    twice.insert(twice.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(capture.messages("quorvel::rt"), twice);
    for (const auto& record : capture.records()) EXPECT_EQ(record.level, log::Level::error);
  }
}

}  // namespace
}  // namespace quorvel::rt
