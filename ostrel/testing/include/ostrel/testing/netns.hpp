#pragma once
// Helpers for tests that run in network namespaces of their own (testing/run-in-netns).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace ostrel::testing {

// True only inside a network namespace other than the one the wrapper left: the tests
// add links and routes, which must never reach the machine's own namespace.
inline bool in_private_network_namespace() {
  const char* outer = std::getenv("QUORVEL_OUTER_NETNS");
  struct stat self {};
  if (!outer || ::stat("/proc/self/ns/net", &self) != 0) return false;
  return std::to_string(self.st_ino) != outer;
}

// Every case starts by checking where it runs.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_private_network_namespace()) << "run through ostrel/testing/run-in-netns";
  }
};

inline void sh(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// How long a kernel-side condition (DAD, a route, the monitor's answer) may take to show;
// wait on it with quorvel::sys::testing::eventually.
inline constexpr std::chrono::milliseconds kKernelSettles{10'000};

}  // namespace ostrel::testing
