// The actor's clock check and change handling, and the monitor's start-up failure.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "veyra/netmon/monitor.hpp"

namespace {

using namespace veyra::netmon;
using veyra::interfaces::State;
using namespace std::chrono_literals;

// An actor driven by hand. Its timers and its elapsed time both read the manual clock, it has no
// route monitor, and the io_context is not run, so things happen only when a test calls the actor.
// The lambdas hold `this`, so the rig must stay where it was made.
struct ActorRig {
  quorvel::rt::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<Observable<State>> state = std::make_shared<Observable<State>>(State{});
  int builds = 0;
  // What the next build returns; a test edits it to stand for a changed system.
  State next;
  std::shared_ptr<actor::Actor> actor = std::make_shared<actor::Actor>(
      state, clock.now(), nullptr, std::make_shared<actor::Mailbox>(io.get_executor()),
      MonitorClock{&clock, [this] { return clock.now(); }}, [this] {
        ++builds;
        return next;
      });
};

TEST(CheckWallTimeAdvance, MoreThan22AndAHalfSecondsIsAJump) {
  ActorRig rig;
  struct Step {
    std::chrono::milliseconds advance;
    bool jump;
  };
  // Each advance is measured from the call before it, not from the start. The limit itself is no
  // jump: 22.5 s is false and 22.6 s is true. The 15 s after the jump is false because that call
  // had already moved the last tick forward.
  const Step steps[] = {
      {22'000ms, false}, {22'500ms, false}, {22'600ms, true}, {15'000ms, false}, {0ms, false}};
  for (const auto& step : steps) {
    rig.clock.advance(step.advance);
    EXPECT_EQ(rig.actor->check_wall_time_advance(), step.jump) << step.advance.count() << " ms";
  }
}

TEST(HandlePotentialChange, PublishesOnlyADifferentStateOrAResume) {
  ActorRig rig;
  auto watcher = rig.state->watch(rig.io.get_executor());
  watcher.current();
  rig.actor->handle_potential_change(false);
  EXPECT_EQ(rig.builds, 1);
  EXPECT_EQ(rig.state->get(), State{}) << "an equal state is not published";

  rig.clock.advance(30s);
  // The built state is still the default one, so the resume alone causes this publication.
  rig.actor->handle_potential_change(true);
  const State resumed = rig.state->get();
  ASSERT_TRUE(resumed.last_unsuspend);
  EXPECT_EQ(*resumed.last_unsuspend, rig.clock.now());

  rig.actor->handle_potential_change(false);
  EXPECT_FALSE(rig.state->get().last_unsuspend)
      << "the next rebuild publishes again, without the resume";

  rig.next.have_v4 = true;
  rig.actor->handle_potential_change(false);
  EXPECT_TRUE(rig.state->get().have_v4);
  // Four calls, four builds: the builder runs even when nothing is published.
  EXPECT_EQ(rig.builds, 4);
}

TEST(MonitorNew, FailsWithItsTextsWhenNoDescriptorIsLeft) {
  asio::io_context io;
  MonitorOptions options;
  options.build_state = [] { return State{}; };
  // The real socket under a descriptor limit at the lowest free descriptor: no new one
  // can be made. The limit is held only around the socket's creation, so that the
  // sanitizers keep theirs.
  options.socket_factory = [executor = io.get_executor()] {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // With 0 to 6 open the probe is 7, and a limit of 7 leaves no number to give out.
    const int probe = ::dup(0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto socket = bsd::create_socket(executor);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    return socket;
  };
  std::optional<std::expected<std::unique_ptr<Monitor>, Error>> result;
  result = Monitor::start(io.get_executor(), std::move(options));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  const Error& error = result->error();
  EXPECT_EQ(error.message(), "actor error");
  ASSERT_TRUE(error.source);
  EXPECT_EQ(error.source->message(), "IO");
  EXPECT_EQ(error.to_string(), "actor error: IO: Too many open files");
  // Just the start of the text is looked for, since source locations follow it.
  EXPECT_NE(error.debug_string().find("Actor { source: Io { source: Too many open files }"),
            std::string::npos);
}

}  // namespace
