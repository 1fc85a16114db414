/*
 * Checks how PlatformResolver turns a name into addresses: it asks the system on a blocking pool,
 * under a limited number of slots, and turns to a fallback DNS client when the system cannot
 * resolve the name or takes too long. The fixture's cases replace both sources with fakes and time
 * with a manual clock: a case sets up the fakes, starts a lookup on the runtime, moves the clock
 * if a time limit is under test, then collects the future. The later suites use the real clock,
 * and the last one sends getaddrinfo to a name server on loopback.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>

#include "dns_test_server.hpp"
#include "dns_test_support.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/testing.hpp"
#include "tessel_network/dns/dns_resolver.hpp"

namespace tessel_network::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::address;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using platform::Environment;
using platform::PlatformResolver;
using quorvel::rt::Task;
using test::V4;
using test::V6;

// A fallback that answers from fixed lists, or never while `hang` is set.
class FakeDnsClient final : public DnsClient {
 public:
  V4 v4 = {make_address_v4("198.51.100.1")};
  V6 v6 = {make_address_v6("2001:db8::1")};
  std::optional<DnsError> error;
  bool hang = false;
  // Atomic because the lookups raise them on runtime threads while the test thread reads them.
  std::atomic<int> asked{0}, cleared{0}, resets{0};

  // The list is copied when the lookup is called, so a later change to `v4` does not reach a
  // lookup already made.
  Task<DnsResult<V4>> lookup_ipv4(std::string) override { return answer(v4); }
  Task<DnsResult<V6>> lookup_ipv6(std::string) override { return answer(v6); }
  Task<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string) override {
    return answer(std::vector<TxtRecord>{{{"addr=1", "relay=2"}}});
  }
  void clear_cache() override { ++cleared; }
  void reset() override { ++resets; }

 private:
  template <class T>
  Task<DnsResult<T>> answer(T value) {
    ++asked;
    if (hang) {
      // This timer runs on the real clock, so advancing the fixture's ManualClock does not end it.
      // A test that sets `hang` therefore sees the resolver's own time limit, not an answer from
      // here.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(quorvel::rt::nothrow);
    }
    if (error) co_return std::unexpected(*error);
    co_return value;
  }
};

// A system lookup whose answers the test sets, and which can be made to block.
class FakeSystem {
 public:
  // An empty list means the system knows the name but has no addresses; nullopt means it could not
  // resolve it, which sends the resolver to the fallback. Set it before starting a lookup, as
  // setting takes no lock.
  std::optional<std::vector<address>> answer = std::vector<address>{};

  platform::SystemLookup lookup() {
    // The returned function keeps a pointer to this object, so the object must outlive the pool
    // jobs that call it.
    return [this](const std::string&) {
      std::unique_lock lock(mutex_);
      // Counted before blocking, so that wait_for_calls can see a call that is still hanging. The
      // same condition variable serves both waits, hence notify_all.
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !blocked_; });
      return answer;
    };
  }
  void block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void unblock() {
    std::lock_guard lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
  }
  void wait_for_calls(int count) {
    std::unique_lock lock(mutex_);
    // Gives up silently after five real seconds; the caller's next assertion has to notice a
    // missing call.
    changed_.wait_for(lock, 5s, [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  int calls_ = 0;
};

class PlatformResolverTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so lookups still blocked in `system` can return while
  // the runtime shuts down. It also covers a test that left early through a failed ASSERT.
  ~PlatformResolverTest() override { system.unblock(); }

  // Each call builds a new resolver over the same fallback, slots and clock, so lookups from
  // separate resolvers still compete for the same eight slots.
  PlatformResolver resolver() {
    return PlatformResolver(fallback, slots,
                            Environment{&runtime.blocking_pool(), &clock, system.lookup()});
  }
  template <class T>
  std::future<T> start(Task<T> task) {
    return test::start_on_strand(runtime.executor(), std::move(task));
  }
  template <class T>
  T finish(std::future<T>& future) {
    return test::finish_within(future, 10s);
  }
  // Waits until a time limit of `limit` from now is running, moves the clock to just
  // before its end and expects `future` still waiting, then moves it to the end.
  template <class T>
  void expect_waiting_until(std::future<T>& future, std::chrono::milliseconds limit,
                            std::size_t waits = 1) {
    // The deadline is computed from the current time, so the clock may move only once the limit is
    // running. For 5s the clock goes forward 4.9s, the future must still be pending, and the last
    // 0.1s reaches the limit. Asking for sleepers at exactly this deadline also tells a 5s limit
    // from a 2s one.
    ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + limit, waits)) << "no time limit is running";
    clock.advance(limit - 100ms);
    ASSERT_TRUE(clock.settle());
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
    clock.advance(100ms);
  }

  quorvel::rt::ManualClock clock;
  FakeSystem system;
  std::shared_ptr<FakeDnsClient> fallback = std::make_shared<FakeDnsClient>();
  std::shared_ptr<LookupSlots> slots = LookupSlots::create(8);
  // Last, so it stops first: blocking jobs still queued call into `system`.
  quorvel::rt::Runtime runtime{2, 12};
};

// Each of the DNS client's fixed sentences, pinned to its exact text.
TEST(DnsErrors, EachConstructorGivesItsSentence) {
  const std::pair<DnsError, const char*> table[] = {
      {DnsError::timed_out(), "DNS lookup timed out."},
      {DnsError::not_found(), "DNS name does not exist."},
      {DnsError::server_failure(), "DNS server could not answer the lookup."},
      {DnsError::bad_answer(), "DNS server sent a malformed answer."},
      {DnsError::unreachable(), "No DNS server gave an answer."},
      {DnsError::bad_name(), "DNS name is not valid."},
      {DnsError::cancelled(), "DNS lookup was cancelled."},
      {DnsError::failed(), "DNS lookup failed."},
      {DnsError::unavailable(), "DNS client could not be set up."},
      {DnsError::no_client(), "No DNS client is configured."},
  };
  for (const auto& [built, sentence] : table) EXPECT_EQ(built.message, sentence);
}

TEST_F(PlatformResolverTest, AnswersFromTheSystemFilteredToTheFamily) {
  system.answer = std::vector<address>{make_address("10.0.0.1"), make_address("2001:db8::5"),
                                       make_address("10.0.0.1"), make_address("::ffff:10.0.0.2"),
                                       make_address("10.0.0.3")};
  auto v4 = start(resolver().lookup_ipv4("relay.test"));
  EXPECT_EQ(finish(v4), (V4{make_address_v4("10.0.0.1"), make_address_v4("10.0.0.3")}));
  auto v6 = start(resolver().lookup_ipv6("relay.test"));
  EXPECT_EQ(finish(v6), (V6{make_address_v6("2001:db8::5"), make_address_v6("::ffff:10.0.0.2")}));
  EXPECT_EQ(fallback->asked, 0);
}

TEST_F(PlatformResolverTest, AnAnswerWithoutTheFamilyIsFinal) {
  system.answer = std::vector<address>{make_address("10.0.0.1")};
  auto v6 = start(resolver().lookup_ipv6("relay.test"));
  // An empty list is a success here, not an error: the system did know the name, so the fallback
  // has nothing to add.
  EXPECT_EQ(finish(v6), V6{});
  EXPECT_EQ(fallback->asked, 0);
}

TEST_F(PlatformResolverTest, AnIpLiteralIsAnsweredWithoutAsking) {
  auto v4 = start(resolver().lookup_ipv4("192.0.2.7"));
  EXPECT_EQ(finish(v4), V4{make_address_v4("192.0.2.7")});
  // The zone suffix %1 is accepted but dropped from the answer. Address equality in asio includes
  // the scope, so keeping it would fail this comparison.
  auto v6 = start(resolver().lookup_ipv6("fe80::1%1"));
  EXPECT_EQ(finish(v6), V6{make_address_v6("fe80::1")});
  EXPECT_EQ(system.calls(), 0);
  EXPECT_EQ(fallback->asked, 0);
}

TEST_F(PlatformResolverTest, FallsBackWhenTheSystemCannotResolve) {
  system.answer = std::nullopt;
  auto v4 = start(resolver().lookup_ipv4("relay.test"));
  EXPECT_EQ(finish(v4), fallback->v4);
  EXPECT_EQ(fallback->asked, 1);
}

TEST_F(PlatformResolverTest, PassesTheFallbacksErrorOn) {
  system.answer = std::nullopt;
  // A text that is none of the fixed sentences shows that the fallback's error arrives unchanged
  // instead of being mapped to another one.
  fallback->error = DnsError{"no such host"};
  auto v6 = start(resolver().lookup_ipv6("relay.test"));
  EXPECT_EQ(finish(v6), std::unexpected(DnsError{"no such host"}));
}

TEST_F(PlatformResolverTest, GivesTheFallbackFiveSeconds) {
  system.answer = std::nullopt;
  // The fake would wait an hour, so the timed_out error below can come only from the resolver's
  // limit on the fallback.
  fallback->hang = true;
  auto v4 = start(resolver().lookup_ipv4("relay.test"));
  expect_waiting_until(v4, 5s);
  EXPECT_EQ(finish(v4), std::unexpected(DnsError::timed_out()));
}

TEST_F(PlatformResolverTest, ASlowSystemFallsBackAfterTwoSecondsAndKeepsItsSlot) {
  system.block();
  auto v4 = start(resolver().lookup_ipv4("relay.test"));
  system.wait_for_calls(1);
  expect_waiting_until(v4, 2s);
  EXPECT_EQ(finish(v4), fallback->v4);
  // The caller has its answer, but the system call cannot be interrupted and still occupies a
  // thread. Its slot stays taken, leaving 8 - 1 = 7.
  EXPECT_EQ(slots->available(), 7u) << "the hanging resolution still holds its slot";
  system.unblock();
  // The slot is given back on another thread some time after unblock(), so this polls for about a
  // second of real time.
  for (int i = 0; i < 500 && slots->available() != 8; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(slots->available(), 8u);
}

TEST_F(PlatformResolverTest, ANinthLookupWaitsForASlotThenFallsBack) {
  // The runtime has 12 blocking threads, more than the nine lookups, so it is the slots and not
  // the pool that stop the ninth call.
  system.block();
  std::vector<std::future<DnsResult<V4>>> lookups;
  for (int i = 0; i < 9; ++i) lookups.push_back(start(resolver().lookup_ipv4("relay.test")));
  system.wait_for_calls(8);
  // All nine wait under their time limits: the ninth for a slot.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + 2s, 9));
  // Checked after all nine limits are running; earlier, the count could be 8 merely because the
  // ninth lookup had not started.
  EXPECT_EQ(system.calls(), 8) << "only 8 resolutions may run at once";
  clock.advance(2s);
  for (auto& lookup : lookups) EXPECT_EQ(finish(lookup), fallback->v4);
  // The ninth lookup ran out of time while waiting for a slot, so it went to the fallback without
  // reaching the system.
  EXPECT_EQ(system.calls(), 8);
}

TEST_F(PlatformResolverTest, TxtLookupsGoToTheFallbackOnly) {
  auto txt = start(resolver().lookup_txt("_iroh.relay.test"));
  EXPECT_EQ(finish(txt), (std::vector<TxtRecord>{{{"addr=1", "relay=2"}}}));
  EXPECT_EQ(system.calls(), 0);
}

TEST_F(PlatformResolverTest, NamesUnderInvalidDoNotExistWithoutAnyoneBeingAsked) {
  // The last label decides, whatever its case, with or without a final dot, and also when it is
  // the whole name.
  for (const std::string name :
       {"relay.quorvel.invalid", "RELAY-A.Invalid", "relay-b.invalid.", "invalid"}) {
    auto v4 = start(resolver().lookup_ipv4(name));
    auto v6 = start(resolver().lookup_ipv6(name));
    auto txt = start(resolver().lookup_txt(name));
    EXPECT_EQ(finish(v4), std::unexpected(DnsError::not_found())) << name;
    EXPECT_EQ(finish(v6), std::unexpected(DnsError::not_found())) << name;
    EXPECT_FALSE(finish(txt).has_value()) << name;
  }
  EXPECT_EQ(system.calls(), 0);
  EXPECT_EQ(fallback->asked, 0);

  // Near misses must take the normal path: "notinvalid" merely ends in the same letters, and
  // "invalid.example" has the label in another place. With the system unable to resolve, each asks
  // it once and then the fallback, which makes the three calls counted below.
  system.answer = std::nullopt;
  for (const std::string name : {"notinvalid", "invalid.example", "relay.invalidx"}) {
    auto v4 = start(resolver().lookup_ipv4(name));
    EXPECT_EQ(finish(v4), fallback->v4) << name;
  }
  EXPECT_EQ(system.calls(), 3);
}

TEST_F(PlatformResolverTest, ResetAndClearCacheReachTheFallbackAndKeepTheSlots) {
  auto first = resolver();
  first.clear_cache();
  EXPECT_EQ(fallback->cleared, 1);
  auto second = first.reset();
  EXPECT_EQ(fallback->resets, 1);
  // The new resolver must share the old slots: a fresh set would allow eight more system calls
  // while earlier ones still hang.
  EXPECT_EQ(second.slots(), first.slots());
  EXPECT_EQ(second.fallback(), first.fallback());
  const auto text = second.debug_text();
  EXPECT_TRUE(text.starts_with("PlatformResolver {")) << text;
  EXPECT_NE(text.find("fallback: "), std::string::npos);
  EXPECT_NE(text.find("slots: "), std::string::npos);
}

TEST_F(PlatformResolverTest, ALookupMayOutliveItsResolver) {
  system.answer = std::nullopt;
  std::future<DnsResult<V4>> v4;
  {
    auto temporary = resolver();
    // The resolver is destroyed while its lookup may still be running, so the task has to hold
    // what it needs itself. The other tests rely on this too, since they start lookups from a
    // temporary resolver().
    v4 = start(temporary.lookup_ipv4("relay.test"));
  }
  EXPECT_EQ(finish(v4), fallback->v4);
}

TEST(DnsResolver, SharesOneProcessWideSetOfEightSlots) {
  quorvel::rt::Runtime runtime(1, 1);
  Environment environment{&runtime.blocking_pool(), &quorvel::rt::steady_clock()};
  auto a = dns_resolver(std::make_shared<FakeDnsClient>(), environment);
  auto b = dns_resolver(std::make_shared<FakeDnsClient>(), environment);
  // Two resolvers with different clients still share one limit, because the slots belong to the
  // process and not to a resolver.
  EXPECT_EQ(a.slots(), b.slots());
  EXPECT_EQ(a.reset().slots(), platform::process_slots());
  // Holds only if earlier users of these process-wide slots in the same run have returned them.
  EXPECT_EQ(platform::process_slots()->available(), 8u);
}

TEST(LookupSlots, ACancelledWaitTakesNoPermit) {
  quorvel::rt::Runtime runtime(1, 1);
  auto slots = LookupSlots::create(1);
  auto held = quorvel::sys::testing::get_within(
      asio::co_spawn(runtime.executor(), slots->acquire(), asio::use_future), "the first permit");
  ASSERT_TRUE(held.has_value());
  auto& clock = quorvel::rt::steady_clock();
  auto gave_up = asio::co_spawn(
      runtime.executor(),
      [&]() -> Task<bool> {
        // The single permit is held, so this wait can end only by its 20 ms limit, measured on the
        // real clock.
        auto waited = co_await quorvel::rt::with_timeout(clock, 20ms, slots->acquire());
        co_return !waited.has_value();
      },
      asio::use_future);
  // Blocks until the coroutine has ended, which also keeps the locals it captured by reference
  // alive long enough.
  EXPECT_TRUE(gave_up.get());
  held->release();
  // Had the abandoned wait stayed in the queue, it would have taken the released permit and left 0
  // here.
  EXPECT_EQ(slots->available(), 1u);
}

// getaddrinfo itself, against the test's own DNS server: only inside the private
// namespaces of tests/run-with-private-dns, where nothing else can be reached.
class SystemResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so port 53 is not touched outside the
    // private namespaces.
    if (!test::in_private_dns()) GTEST_SKIP() << "needs tests/run-with-private-dns";
  }
};

TEST_F(SystemResolution, ResolvesThroughTheSystemAgainstTheTestsOwnServer) {
  test::DnsTestServer server(
      {{"relay.quorvel.test", {make_address("10.1.2.3"), make_address("2001:db8::7")}},
       {"v4only.quorvel.test", {make_address("10.9.9.9")}}},
      53);
  ASSERT_TRUE(server.bound());
  quorvel::rt::Runtime runtime(1, 2);
  auto fallback = std::make_shared<FakeDnsClient>();
  auto resolver =
      dns_resolver(fallback, Environment{&runtime.blocking_pool(), &quorvel::rt::steady_clock()});

  auto found = platform::getaddrinfo_lookup("relay.quorvel.test");
  ASSERT_TRUE(found.has_value());
  // Compared as sets, because getaddrinfo promises no order and may list an address more than
  // once.
  EXPECT_EQ(std::set<address>(found->begin(), found->end()),
            (std::set<address>{make_address("10.1.2.3"), make_address("2001:db8::7")}));

  auto run = [&](auto task) {
    return quorvel::sys::testing::get_within(
        asio::co_spawn(runtime.executor(), std::move(task), asio::use_future), "the lookup");
  };
  EXPECT_EQ(run(resolver.lookup_ipv4("relay.quorvel.test")), V4{make_address_v4("10.1.2.3")});
  EXPECT_EQ(run(resolver.lookup_ipv6("relay.quorvel.test")), V6{make_address_v6("2001:db8::7")});
  // The name exists with an IPv4 address only, so the empty IPv6 answer is final and the fallback
  // count below stays 0.
  EXPECT_EQ(run(resolver.lookup_ipv6("v4only.quorvel.test")), V6{});
  EXPECT_EQ(fallback->asked, 0);
  // Shows that the answers came over DNS from this server and not from some other source the
  // system consults.
  EXPECT_GT(server.questions(), 0);

  // The server answers NXDOMAIN for a name outside its zone. The lookup reports that as nullopt,
  // and so the resolver asks the fallback.
  EXPECT_EQ(platform::getaddrinfo_lookup("missing.quorvel.test"), std::nullopt);
  EXPECT_EQ(run(resolver.lookup_ipv4("missing.quorvel.test")), fallback->v4);
  EXPECT_EQ(fallback->asked, 1);
}

TEST_F(SystemResolution, LookupsHangingInTheSystemLeaveTheApplicationsBlockingPoolFree) {
  // A name server that takes every question and answers none: each getaddrinfo waits out
  // its timeouts.
  asio::io_context io;
  // Binding is enough: the socket takes in the questions, and nothing ever reads them.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(make_address("127.0.0.1"), 53));
  // The application's runtime, whose 4 blocking threads serve the keyring.
  quorvel::rt::Runtime runtime(2, 4);
  auto fallback = std::make_shared<FakeDnsClient>();
  // No pool is passed, so the eight hanging lookups must run somewhere other than the runtime's
  // four blocking threads. If they ran there, the keyring call below would have to queue behind
  // them.
  auto resolver = dns_resolver(fallback, Environment{nullptr, &quorvel::rt::steady_clock()});
  std::vector<std::future<DnsResult<V4>>> lookups;
  for (int i = 0; i < 8; ++i) {
    lookups.push_back(test::start_on_strand(
        runtime.executor(), resolver.lookup_ipv4(fmt::format("host{}.quorvel.test", i))));
  }
  ASSERT_TRUE(
      quorvel::sys::testing::eventually([&] { return resolver.slots()->available() == 0; }, 10s))
      << "eight resolutions in the system at once";

  auto keyring_call =
      asio::post(runtime.blocking_pool(), std::packaged_task<int()>([] { return 1; }));
  EXPECT_EQ(keyring_call.wait_for(1s), std::future_status::ready)
      << "a keyring call waited for the hanging lookups";
  // The time allowed is real time and has to cover the resolver's limit on the system before the
  // fallback answers.
  for (auto& lookup : lookups) EXPECT_EQ(test::finish_within(lookup, 15s), fallback->v4);
}

}  // namespace
}  // namespace tessel_network::dns
