/*
 * Checks the hub's numbering, its limit of 128 held events and its end of stream, first through
 * try_receive() and then through receive() in coroutines. The coroutine tests run their io_context
 * on the test's own thread, so emits and receives happen in a fixed order there.
 */
#include "agentd/events/event_hub.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/timeout.hpp"

namespace agentd {
namespace {

using namespace std::chrono_literals;
using Kind = ReceivedEvent::Kind;

quorvel::json::Json empty_object() {
  return quorvel::json::Json::object();
}

TEST(EventHub, RevisionsStartAtOneAndAdvanceWithoutSubscribers) {
  EventHub hub;
  EXPECT_EQ(hub.revision(), 0u);
  // These three are discarded for want of a receiver but still use up revisions 1 to 3, which is
  // why the next event is number 4.
  for (int i = 0; i < 3; ++i) hub.emit("settings-changed", empty_object());
  auto receiver = hub.subscribe();
  EXPECT_FALSE(receiver.try_receive());  // nothing from before the subscription
  hub.emit("host-stopping", empty_object());
  auto received = receiver.try_receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->kind, Kind::event);
  EXPECT_EQ(received->event.revision, "4");
  EXPECT_EQ(received->event.name, "host-stopping");
  EXPECT_EQ(received->event.service_instance, hub.service_instance());
}

TEST(EventHub, SlowReceiverIsToldHowManyItMissedThenGetsTheOldestHeld) {
  EventHub hub;
  auto slow = hub.subscribe();
  auto fast = hub.subscribe();
  for (int i = 1; i <= 130; ++i) {
    // The fast receiver reads after each emit and so never lags, even while the slow one falls
    // behind on the same buffer.
    hub.emit("device-changed", {{"device_id", std::to_string(i)}});
    auto got = fast.try_receive();
    ASSERT_TRUE(got && got->kind == Kind::event);
    EXPECT_EQ(got->event.revision, std::to_string(i));
  }
  auto notice = slow.try_receive();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, Kind::lagged);
  // 130 emitted less 128 held leaves 2 lost, revisions 1 and 2, so revision 3 is the oldest still
  // there.
  EXPECT_EQ(notice->missed, 2u);
  auto oldest = slow.try_receive();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->event.revision, "3");
}

TEST(EventHub, ConcurrentEmitsGetDistinctConsecutiveRevisions) {
  EventHub hub;
  auto receiver = hub.subscribe();
  std::vector<std::thread> threads;
  // 4 threads of 25 emits make 100 events, below the capacity of 128, so nothing is dropped
  // although reading starts after the join. The order is not checked, since these threads emit
  // without the state lock.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) hub.emit("network-changed", empty_object());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> revisions;
  while (auto got = receiver.try_receive()) revisions.insert(got->event.revision);
  // 100 different values with the counter ending at 100 means that each of 1 to 100 was given out
  // once.
  EXPECT_EQ(revisions.size(), 100u);
  EXPECT_EQ(hub.revision(), 100u);
}

TEST(EventHub, WaitingReceiverWakesOnEmitAndSeesTheEndAfterTheHubIsGone) {
  asio::io_context io;
  auto hub = std::make_unique<EventHub>();
  auto receiver = hub->subscribe();
  std::vector<Kind> kinds;
  asio::co_spawn(
      io,
      [&]() -> quorvel::rt::Task<> {
        for (;;) {
          auto got = co_await receiver.receive();
          kinds.push_back(got.kind);
          if (got.kind == Kind::closed) break;
        }
      },
      quorvel::rt::LogEscapedException{"receiver"});
  // One thread runs the context: after poll() the receiver waits again.
  io.poll();
  ASSERT_TRUE(kinds.empty());
  hub->emit("pairing-progress", empty_object());
  io.poll();
  ASSERT_EQ(kinds, std::vector<Kind>{Kind::event});
  // The event is queued and the hub destroyed before the context runs again, so the receiver must
  // find the event first and the end after it.
  hub->emit("pairing-progress", empty_object());
  hub.reset();
  io.run_for(10s);  // returns once the receiver has ended
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::event, Kind::event, Kind::closed}));
}

TEST(EventHub, CancelledReceiveTakesNoEvent) {
  asio::io_context io;
  EventHub hub;
  auto receiver = hub.subscribe();
  asio::co_spawn(
      io,
      [&]() -> quorvel::rt::Task<> {
        // Nothing is emitted during these 5ms, so the timeout cancels the wait.
        auto timed_out = co_await quorvel::rt::with_timeout(quorvel::rt::steady_clock(), 5ms,
                                                            receiver.receive());
        EXPECT_FALSE(timed_out);
        hub.emit("process-changed", empty_object());
        // The same receiver is used again: getting revision 1 here shows that the cancelled wait
        // neither moved its position nor swallowed an event.
        auto got = co_await receiver.receive();
        EXPECT_EQ(got.kind, Kind::event);
        EXPECT_EQ(got.event.revision, "1");
      },
      quorvel::rt::LogEscapedException{"receiver"});
  io.run_for(1s);
}

}  // namespace
}  // namespace agentd
