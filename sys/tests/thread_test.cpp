// A thread of its own stack size for one piece of work.
#include <pthread.h>

#include <gtest/gtest.h>

#include "quorvel/sys/thread.hpp"

namespace quorvel::sys {
namespace {

TEST(Thread, RunsTheWorkWithTheStackAndNameAskedAndRefusesAStackThatCannotBe) {
  std::size_t stack = 0;
  char name[16] = {};
  ASSERT_TRUE(run_on_thread(8 * 1024 * 1024, "quorvel-context-thread", [&] {
    pthread_attr_t attributes;
    // A failed ASSERT returns from the lambda only; `stack` then stays 0 and the size check below
    // fails too.
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &stack);
    ::pthread_attr_destroy(&attributes);
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
  }));
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  // Linux keeps 15 characters and a NUL, so the 22-character name must arrive cut, not be refused.
  EXPECT_STREQ(name, "quorvel-context");

  bool ran = false;
  // 2^62 bytes exceed the address space, so the call must report failure without running the work.
  EXPECT_FALSE(run_on_thread(std::size_t{1} << 62, "too-large", [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorvel::sys
