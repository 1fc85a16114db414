// The monitor on a real rtnetlink socket, in a network namespace of each test's own.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "ostrel/testing/netns.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/sys/bounded_wait.hpp"
#include "quorvel/sys/testing.hpp"
#include "veyra/netmon/monitor.hpp"

namespace {

using namespace veyra::netmon;
using namespace std::chrono_literals;
using ostrel::testing::sh;
using veyra::interfaces::State;

// The Linux interface flags: up is what the administrator set, running also needs a carrier.
constexpr std::uint32_t kIffUp = 0x1, kIffRunning = 0x40;

// A link the state does not list counts as not running.
bool running(const State& state, const std::string& name) {
  auto link = state.interfaces.find(name);
  return link != state.interfaces.end() && (link->second.flags & kIffRunning);
}

// Gives each test a veth pair and a running monitor. The monitor's reader, actor and builds run on
// one io_context thread, while the test body stays on its own thread, issues `ip` commands and
// passes coroutines over with run().
class MonitorInNamespace : public ostrel::testing::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be looked
    // for before any command changes the network.
    if (HasFatalFailure()) return;
    // No IPv6 here: the link-local addresses that DAD adds seconds later would be changes.
    sh("echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6 && echo 1 > "
       "/proc/sys/net/ipv6/conf/all/disable_ipv6");
    sh("ip link add vethA type veth peer name vethB && ip link set lo up");
    sh("ip addr add 192.0.2.10/24 dev vethA && ip link set vethA up && ip link set vethB up");
    // The carrier comes up a moment later, with a notice of its own: a monitor started
    // before it would count it.
    ASSERT_TRUE(quorvel::sys::testing::eventually(
        [] {
          // Reads the system directly, as no monitor exists yet.
          const State state = State::build();
          return running(state, "vethA") && running(state, "vethB");
        },
        ostrel::testing::kKernelSettles))
        << "the veth pair's carrier did not come up";
    // Started after the namespace is in place, because a new thread begins in the network
    // namespace of the thread that makes it. It must also run before start(), which waits for a
    // coroutine on it.
    thread_ = std::thread([this] { io_.run(); });
    start();
  }

  void TearDown() override {
    run([this]() -> quorvel::rt::Task<> {
      // Destroyed on the thread that runs its tasks, so it does not race with them. The context is
      // stopped and the thread joined afterwards.
      monitor_.reset();
      co_return;
    });
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  template <class Body>
  void run(Body body) {
    // Runs a coroutine on the monitor's thread and blocks the test until it ends. `body` is a
    // parameter, so the lambda and the captures its coroutine uses live as long as the wait.
    std::promise<void> done;
    // The exception pointer is dropped, so a body reports through expectations or through
    // variables it sets.
    asio::co_spawn(io_, body(), [&](std::exception_ptr) { done.set_value(); });
    quorvel::sys::testing::get_within(done.get_future(), "the test body's end");
  }

  // `after_first_build` runs once, right after the monitor's first state was built.
  void start(std::function<void()> after_first_build = {}) {
    run([this, after_first_build]() -> quorvel::rt::Task<> {
      MonitorOptions options;
      options.build_state = [this, after_first_build] {
        State state = State::build();
        // The hook runs inside the build function with the snapshot already taken, so what it
        // changes is missing from the state returned.
        if (++builds_ == 1 && after_first_build) after_first_build();
        return state;
      };
      auto creating = Monitor::create(std::move(options));
      auto made = co_await std::move(creating);
      // An EXPECT, because a fatal assertion contains a plain `return`, which a coroutine may not
      // have. The fatal check follows outside.
      EXPECT_TRUE(made);
      if (made) monitor_ = std::move(*made);
    });
    ASSERT_TRUE(monitor_);
  }

  // The next published state, or nothing within `limit`.
  std::optional<State> next_published(StateWatcher& watcher, std::chrono::milliseconds limit) {
    std::optional<State> out;
    run([&]() -> quorvel::rt::Task<> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(io_, limit);
      // The first to finish cancels the other. The watcher keeps the last epoch it saw, so after a
      // timeout the next call goes on from there.
      auto winner = co_await (watcher.changed() || timer.async_wait(quorvel::rt::nothrow));
      // Index 0 is the watcher, whose own result is an optional: a cancelled watch also leaves
      // `out` empty.
      if (winner.index() == 0) out = std::get<0>(winner);
    });
    return out;
  }

  // The first published state that `holds` within `limit`, or nothing.
  template <class Holds>
  std::optional<State> published_until(StateWatcher& watcher, Holds holds,
                                       std::chrono::milliseconds limit) {
    // One deadline covers the whole search. After 1 s spent on states that do not fit, a 3 s limit
    // leaves 2 s for the next wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto published = next_published(watcher, left);
      if (!published) return std::nullopt;
      // States that do not hold are used up, so a later call will not see them again.
      if (holds(*published)) return published;
    }
  }

  // Holds the monitor's thread (its reader and its actor) until the returned promise is
  // set: meanwhile the kernel queues what it tells the socket.
  std::promise<void> hold_monitor_thread() {
    std::promise<void> release;
    std::promise<void> held;
    // The handler refers to the local `held`, which is sound because this function waits for it to
    // be set.
    asio::post(io_, [&held, done = release.get_future().share()] {
      held.set_value();
      done.wait();
    });
    // Once this returns the thread is blocked, so whatever the test does next piles up in the
    // socket's queue. Dropping the returned promise also frees the thread, as a broken promise
    // makes its future ready.
    quorvel::sys::testing::get_within(held.get_future(), "the monitor's thread being held");
    return release;
  }

  asio::io_context io_;
  // Keeps io_.run() from returning while no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<Monitor> monitor_;
  // Atomic because builds happen on the monitor's thread and the tests read the count from theirs.
  std::atomic<int> builds_{0};
};

TEST_F(MonitorInNamespace, ThreeAddressChanges100MsApartPublishOnce250MsAfterTheLast) {
  auto watcher = monitor_->interface_state();
  EXPECT_EQ(watcher.current().interfaces.count("vethA"), 1u);
  // The build made while starting; later counts in these tests include it.
  EXPECT_EQ(builds_, 1);
  std::vector<std::chrono::steady_clock::time_point> changes, done;
  for (const char* address : {"192.0.2.11/24", "192.0.2.12/24", "192.0.2.13/24"}) {
    // Measured from the start of the previous command, so the commands begin at about 0, 100 and
    // 200 ms however long `ip` takes.
    if (!changes.empty()) std::this_thread::sleep_until(changes.back() + 100ms);
    // Taken before the command: the kernel tells the monitor before `ip` has exited.
    changes.push_back(std::chrono::steady_clock::now());
    sh(std::string("ip addr add ") + address + " dev vethA");
    done.push_back(std::chrono::steady_clock::now());
  }
  // A loaded machine may stretch the commands themselves past the debounce: two notices
  // may then have come more than 250 ms apart.
  if (done[1] - changes[0] >= 250ms || done[2] - changes[1] >= 250ms)
    GTEST_SKIP() << "the changes came too far apart to test the debounce: "
                 << (done[1] - changes[0]) / 1ms << " " << (done[2] - changes[1]) / 1ms;
  const auto last_change = changes.back();
  const auto published = next_published(watcher, 3s);
  const auto elapsed = std::chrono::steady_clock::now() - last_change;
  ASSERT_TRUE(published);
  // The start time was taken before the command, so the true gap since the notice is no longer
  // than `elapsed`, and the 250 ms debounce is a lower bound.
  EXPECT_GE(elapsed, 250ms);
  // The address from SetUp and the three added here.
  EXPECT_EQ(published->interfaces.at("vethA").addrs.size(), 4u);
  EXPECT_EQ(published->local_addresses.regular.size(), 4u);
  // Much longer than the debounce, so a second publication for the same burst would show up.
  EXPECT_FALSE(next_published(watcher, 600ms)) << "the burst publishes once";
  // One build at the start and one for the whole burst.
  EXPECT_EQ(builds_, 2);
}

TEST_F(MonitorInNamespace, AChangeIsPublishedWithin2SecondsWhileAnotherLinkFlapsWithoutPause) {
  // vethD is left down, so the loop below is what brings vethC's carrier up and down.
  sh("ip link add vethC type veth peer name vethD && ip link set vethC up");
  auto watcher = monitor_->interface_state();
  watcher.current();
  // Each flap changes vethD's flags and vethC's carrier: a stream of notices far closer
  // together than the debounce, for longer than the wait below unless told to stop.
  const std::string stop = ::testing::TempDir() + "stop-flapping";
  // A file left by an earlier run would end the flapping before it began.
  std::filesystem::remove(stop);
  // A thread of its own, since std::system blocks until the loop ends; `timeout` bounds it should
  // the stop file not be made.
  std::thread flapper([stop] {
    (void)std::system(("timeout 7 sh -c 'while [ ! -e " + stop +
                       " ]; do ip link set vethD up; ip link set vethD down; done'")
                          .c_str());
  });
  const auto added = std::chrono::steady_clock::now();
  sh("ip addr add 192.0.2.30/24 dev vethA");
  // The flaps are published too, so states without the new address are passed over. The 4 s leave
  // room beyond the 2 s for which a check can be postponed.
  const auto published = published_until(
      watcher,
      [](const State& state) {
        return std::ranges::count(state.local_addresses.regular,
                                  asio::ip::address(asio::ip::make_address_v4("192.0.2.30"))) == 1;
      },
      4s);
  const auto elapsed = std::chrono::steady_clock::now() - added;
  // Creating the file ends the shell loop, so it has to come before the join, which would
  // otherwise last until the 7 s timeout.
  std::ofstream{stop};
  flapper.join();
  EXPECT_TRUE(published) << "the flapping held the new address back for more than 4 s";
  EXPECT_LT(elapsed, 4s) << elapsed / 1ms << " ms";
}

TEST_F(MonitorInNamespace, AChangeRightAfterTheFirstStateWasBuiltIsPublished) {
  run([this]() -> quorvel::rt::Task<> {
    // The fixture has already started a monitor; this test needs one whose first build it can hook
    // into.
    monitor_.reset();
    co_return;
  });
  // The hook fires when the count reaches 1, so without this reset it would not run for the second
  // monitor.
  builds_ = 0;
  // The address is added on the monitor's thread, after the snapshot and before the actor exists.
  // Only the subscription made earlier can tell of it.
  start([] { sh("ip addr add 192.0.2.20/24 dev vethA"); });
  auto watcher = monitor_->interface_state();
  const auto has_address = [](const State& state) {
    return std::ranges::count(state.local_addresses.regular,
                              asio::ip::address(asio::ip::make_address_v4("192.0.2.20"))) == 1;
  };
  // Shows that the first state really lacks the address, so that the wait below proves something.
  EXPECT_FALSE(has_address(watcher.current()));
  EXPECT_TRUE(published_until(watcher, has_address, 3s))
      << "the address added while the monitor started was never published";
}

TEST_F(MonitorInNamespace, ALinkLocalRouteOrAnAliasChangeTriggersNoRebuild) {
  auto watcher = monitor_->interface_state();
  watcher.current();
  sh("ip route add 169.254.0.0/16 dev vethA");
  sh("ip link set vethA alias uplink");
  sh("ip link set vethA mtu 1400");
  // Long enough for a wrongly triggered rebuild to have run.
  EXPECT_FALSE(next_published(watcher, 600ms));
  // The count tells more than the silence above: a rebuild that found an equal state would publish
  // nothing but would still be counted.
  EXPECT_EQ(builds_, 1);
  // An ordinary destination passes the filter, so this one does cause a build.
  sh("ip route add 198.51.100.0/24 dev vethA");
  run([this]() -> quorvel::rt::Task<> { co_return; });
  EXPECT_FALSE(next_published(watcher, 600ms)) << "a route changes nothing the state holds";
  EXPECT_EQ(builds_, 2) << "but it is a change to look at";
}

TEST_F(MonitorInNamespace, ARequestedCheckAndTheDefaultRoute) {
  auto watcher = monitor_->interface_state();
  watcher.current();
  // Unlike the plain route in the test above, a default route alters the state, so it is
  // published.
  sh("ip route add default via 192.0.2.1 dev vethA");
  auto published = next_published(watcher, 3s);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->default_route_interface, "vethA");
  // The published state and one read now should not differ in a way that counts as major.
  EXPECT_TRUE(State::is_major_change(*published, State::build()) == false);
  std::expected<void, Error> asked;
  run([&]() -> quorvel::rt::Task<> {
    // g++ 12 mishandles the object of a member coroutine called inside co_await here.
    auto request = monitor_->network_change();
    asked = co_await std::move(request);
  });
  EXPECT_TRUE(asked);
  // The request leads to a rebuild, but its result equals the stored state and the watcher is not
  // woken.
  EXPECT_FALSE(next_published(watcher, 600ms)) << "nothing changed";
  // The start, the default route and the request.
  EXPECT_EQ(builds_, 3);
}

// One step of the test below. `shows` is a plain function pointer, so its lambdas cannot capture
// anything.
struct LinkChange {
  const char* name;
  const char* command;
  bool (*shows)(const veyra::interfaces::Interface& vethA);
};

TEST_F(MonitorInNamespace, LinkOnlyChangesArePublishedWithTheLinksNewFlagsAndAddress) {
  // Without IPv6 each of these comes as RTM_NEWLINK alone: no address or route message.
  const LinkChange changes[] = {
      {"a MAC change", "ip link set vethA address 02:00:00:00:00:aa",
       [](const veyra::interfaces::Interface& link) {
         // The last byte, 0xaa, matches the address given in the command.
         return link.mac_addr == veyra::interfaces::MacAddr{0x02, 0, 0, 0, 0, 0xaa};
       }},
      {"carrier loss (the peer goes down)", "ip link set vethB down",
       [](const veyra::interfaces::Interface& link) {
         // Losing the carrier clears running but leaves up set, which sets this step apart from
         // the last one, where the link itself is set down.
         return (link.flags & kIffUp) && !(link.flags & kIffRunning);
       }},
      {"carrier return", "ip link set vethB up",
       [](const veyra::interfaces::Interface& link) { return (link.flags & kIffRunning) != 0; }},
      {"the link set down", "ip link set vethA down",
       [](const veyra::interfaces::Interface& link) { return !(link.flags & kIffUp); }},
  };
  auto watcher = monitor_->interface_state();
  watcher.current();
  // The order matters, as each command starts from what the one before left: the carrier can
  // return only after it was lost, and the link is set down last.
  for (const auto& change : changes) {
    sh(change.command);
    // Waiting for the expected look before the next command keeps two steps from merging into one
    // debounced publication.
    EXPECT_TRUE(published_until(
        watcher,
        [&](const State& state) {
          auto link = state.interfaces.find("vethA");
          return link != state.interfaces.end() && change.shows(link->second);
        },
        3s))
        << change.name << " was not published";
  }
}

TEST_F(MonitorInNamespace, ALinkWithoutAddressesRenamedWhileUpIsPublishedUnderItsNewName) {
  // vethC has no address and its peer stays down, so the rename cannot be noticed through an
  // address of its own.
  sh("ip link add vethC type veth peer name vethD && ip link set vethC up");
  auto watcher = monitor_->interface_state();
  // The old name has to be published first; otherwise the rename could be folded into the link's
  // first appearance.
  ASSERT_TRUE(published_until(
      watcher, [](const State& state) { return state.interfaces.contains("vethC"); }, 3s));
  sh("ip link set vethC name vethE");
  EXPECT_TRUE(published_until(
      watcher,
      [](const State& state) {
        // Both halves are needed: the new name is there and the old one is gone.
        return state.interfaces.contains("vethE") && !state.interfaces.contains("vethC");
      },
      3s))
      << "the rename was not published";
}

// The flags of `address` on `name`, when the state lists it there.
std::optional<veyra::interfaces::Ipv6AddrFlags> flags_of(const State& state,
                                                         const std::string& name,
                                                         const char* address) {
  // Gives nothing for an unknown link as well as for an address the link does not have, so callers
  // test the result before reading a flag.
  auto link = state.interfaces.find(name);
  if (link == state.interfaces.end()) return std::nullopt;
  for (const auto& net : link->second.addrs) {
    // Null for an entry that is not IPv6, which is then skipped.
    const auto* v6 = std::get_if<veyra::interfaces::InterfaceNet::V6>(&net.value);
    if (v6 && v6->net.addr == asio::ip::make_address_v6(address)) return v6->flags;
  }
  return std::nullopt;
}

TEST_F(MonitorInNamespace, AnAddressWhoseDadEndsIsPublishedAgainAsUsable) {
  // IPv6 on vethA alone, without a link-local address of its own, and one DAD probe
  // answered by nobody within a second: the address is tentative well past the debounce.
  sh("echo 1 > /proc/sys/net/ipv6/conf/vethA/addr_gen_mode && "
     "echo 0 > /proc/sys/net/ipv6/conf/vethA/disable_ipv6 && "
     "echo 1 > /proc/sys/net/ipv6/conf/vethA/dad_transmits && "
     "echo 1000 > /proc/sys/net/ipv6/neigh/vethA/retrans_time_ms");
  auto watcher = monitor_->interface_state();
  watcher.current();
  // Sets off two changes: the address appears as tentative, and about a second later it loses that
  // flag.
  sh("ip -6 addr add 2001:db8::10/64 dev vethA");
  const auto tentative = published_until(
      watcher,
      [](const State& state) {
        auto flags = flags_of(state, "vethA", "2001:db8::10");
        // The flag is part of the condition, so a state that lists the address as already usable
        // does not pass.
        return flags && flags->tentative;
      },
      3s);
  ASSERT_TRUE(tentative) << "the new address was not published while in DAD";
  // The state lists the tentative address, but it must not be offered as a direct one yet.
  EXPECT_TRUE(std::ranges::none_of(
      veyra::interfaces::direct_addresses(*tentative),
      [](const asio::ip::address& ip) { return ip == asio::ip::make_address("2001:db8::10"); }))
      << "a tentative address is no way in";
  // The address is the same as before and just its flag differs, so this passes only if a changed
  // flag makes two states unequal.
  const auto usable = published_until(
      watcher,
      [](const State& state) {
        auto flags = flags_of(state, "vethA", "2001:db8::10");
        return flags && !flags->tentative;
      },
      5s);
  ASSERT_TRUE(usable) << "the end of DAD was not published";
  // The whole list is compared, order included: the IPv4 address from SetUp, then the IPv6 one.
  EXPECT_EQ(
      veyra::interfaces::direct_addresses(*usable),
      (std::vector{asio::ip::make_address("192.0.2.10"), asio::ip::make_address("2001:db8::10")}));
}

// Nothing when the link is not listed, which compares unequal to any MAC.
std::optional<veyra::interfaces::MacAddr> mac_of(const State& state, const std::string& name) {
  auto link = state.interfaces.find(name);
  if (link == state.interfaces.end()) return std::nullopt;
  return link->second.mac_addr;
}

TEST_F(MonitorInNamespace, AMacSetBackAfterAnOverrunIsPublished) {
  // `first` is set before the overrun, `queued` is in the notice that still fits the queue, and
  // `second` is what the link has once the kernel has dropped notices.
  const veyra::interfaces::MacAddr first{0x02, 0, 0, 0, 0, 0x01}, second{0x02, 0, 0, 0, 0, 0x02},
      queued{0x02, 0, 0, 0, 0, 0x03};
  sh("ip link set vethA address 02:00:00:00:00:01");
  auto watcher = monitor_->interface_state();
  // Waits until the first MAC is published, so that its notice is out of the queue before the
  // thread is held.
  ASSERT_TRUE(published_until(
      watcher, [&](const State& state) { return mac_of(state, "vethA") == first; }, 3s));
  // Made before the overrun, so that the reader's message about it is caught.
  quorvel::log::Capture capture;
  // A MAC change the socket queues, more notices than its queue holds (each address gives
  // two), then a MAC change the kernel can no longer queue: the queued one is older than
  // what the links are once the overrun is read.
  const std::string batch = ::testing::TempDir() + "overrun.batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < 1500; ++i)
      out << "addr add 10.1." << i / 250 << "." << i % 250 + 1 << "/32 dev vethA\n";
  }
  // From here to the release nothing reads the socket, which is what lets its queue fill up.
  auto release = hold_monitor_thread();
  // The order is the point: the queued MAC first, then the flood, then the final MAC. Joined with
  // &&, the last change is made only if the batch succeeded.
  sh("ip link set vethA address 02:00:00:00:00:03 && ip -batch " + batch +
     " && ip link set vethA address 02:00:00:00:00:02");
  release.set_value();
  EXPECT_TRUE(published_until(
      watcher, [&](const State& state) { return mac_of(state, "vethA") == second; }, 5s))
      << "the rebuild after the overrun did not show the new MAC";
  const auto messages = capture.messages("veyra::netmon::bsd");
  // Without an overflow the steps below would pass for the wrong reason, so the log has to show
  // that one happened.
  ASSERT_NE(std::ranges::find(messages, "AF_ROUTE: overrun, counted as a change"), messages.end())
      << "the socket's queue did not overflow: the test shows nothing";

  struct Back {
    const char* command;
    veyra::interfaces::MacAddr mac;
    const char* name;
  };
  // Each step returns to a MAC that an out-of-date link record could still hold: `queued` if the
  // old notice had the last word, `first` if the links were not read again after the loss. Against
  // such a record the change would look like none.
  for (const Back& back : {Back{"ip link set vethA address 02:00:00:00:00:03", queued,
                                "back to the MAC of the queued notice"},
                           Back{"ip link set vethA address 02:00:00:00:00:01", first,
                                "back to the MAC before the overrun"}}) {
    // Run with the monitor reading normally again, so this change arrives as an ordinary link
    // notice and no overrun forces the rebuild.
    sh(back.command);
    EXPECT_TRUE(published_until(
        watcher, [&](const State& state) { return mac_of(state, "vethA") == back.mac; }, 3s))
        << back.name << " was not published";
  }
}

}  // namespace
