// The real application over a longer run than one exchange with its page.
#include <gtest/gtest.h>

#include "support/gui_session.hpp"

namespace agent_tessel_desktop_lib::testing {
namespace {

using namespace std::chrono_literals;

class LongRun : public ::testing::Test {
 protected:
  quorvel::sys::testing::TempFolder home_;
  XServer x_{1280, 1024};
  SessionBus bus_;
};

// WebKit releases the script context of the page's answers once it has been idle for
// 10 seconds; JavaScriptCore's VM then goes through libstdc++'s shared_ptr release, which
// under the sanitizers must not be a copy that checks the types of its blocks. WebKit's
// timer is not ours to drive, so the test waits it out (the window queries touch no script).
TEST_F(LongRun, SurvivesTheReleaseOfTheIdleScriptContextOfThePagesAnswers) {
  Quorvel app(x_, &bus_, home_.path(), with_arguments({"--background"}));
  ASSERT_TRUE(app.wait_loaded());
  ASSERT_EQ(app.eval("return 6 * 7;"), 42);
  const auto idle_until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < idle_until && app.process().running()) {
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(app.process().running()) << quorvel::sys::testing::read_file(app.output());
  EXPECT_EQ(app.eval("return 6 * 7;"), 42);
  app.request({{"op", "allow_exit"}});
  app.request({{"op", "exit"}, {"code", 0}});
  EXPECT_EQ(app.process().wait_for(20s), 0) << quorvel::sys::testing::read_file(app.output());
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::testing
