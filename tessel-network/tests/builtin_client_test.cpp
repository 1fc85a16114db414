// The built-in DNS client against the tests' own name servers, inside private network and
// mount namespaces (tests/run-with-private-dns): every server is on a loopback address of
// the namespace, and every configuration a file of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "dns_test_server.hpp"
#include "dns_test_support.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/testing.hpp"
#include "tessel_network/dns/builtin_client.hpp"
#include "tessel_network/dns/dns_resolver.hpp"

namespace tessel_network::dns {

// Readable failures: the error's text, or the records.
template <class T>
void PrintTo(const std::expected<T, DnsError>& result, std::ostream* out) {
  if (!result) {
    *out << "error \"" << result.error().message << '"';
    return;
  }
  *out << result->size() << " records:";
  for (const auto& record : *result) {
    // The branch must be chosen at compile time: address types have no strings member, so a plain
    // if would not compile for them.
    if constexpr (std::is_same_v<typename T::value_type, TxtRecord>) {
      *out << " [";
      for (const auto& text : record.strings) *out << " \"" << text << '"';
      *out << " ]";
    } else {
      *out << ' ' << record.to_string();
    }
  }
}

namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::make_address_v4;
using asio::ip::make_address_v6;
using quorvel::rt::Task;
using quorvel::sys::testing::eventually;
using test::address_record;
using test::DnsTestServer;
using test::Message;
using test::Question;
using test::txt_record;
using test::V4;
using test::V6;
using Txt = std::vector<TxtRecord>;

// Each test writes its own resolver configuration, makes a client from it and runs lookups as
// coroutines on the runtime while the test thread waits on futures. Two kinds of time are in play:
// the client's lookup limit and cache lifetimes follow the manual clock, while the attempt timeout
// handed to c-ares runs in real time.
class BuiltinClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves folder_ empty and client null, and TearDown still runs, so it has to cope with
    // both.
    if (!test::in_private_dns()) GTEST_SKIP() << "needs tests/run-with-private-dns";
    // mkdtemp writes the chosen name into this array, which therefore cannot be a string literal.
    char folder[] = "/tmp/quorvel-dns-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    // The fixture gives up its client first, then lets the runtime finish what is left within 2 s,
    // and only then removes the folder.
    client.reset();
    runtime.drain(2s);
    if (!folder_.empty()) std::system(("rm -rf " + folder_).c_str());
  }

  // The path is the same on each call, so a second call replaces the file of a client that already
  // exists. The temporary stream is closed at the end of its statement, so the text is written
  // before the path is returned.
  std::string configure(const std::string& text) {
    const auto path = folder_ + "/resolv.conf";
    std::ofstream(path) << text;
    return path;
  }
  // Replaces the fixture's client. The timeout and the number of attempts are c-ares's; tests that
  // expect silence pass one attempt to keep the wait short.
  std::shared_ptr<BuiltinDnsClient> make_client(const std::string& resolv_conf_text,
                                                std::chrono::milliseconds attempt_timeout = 1s,
                                                int attempts = 3) {
    BuiltinDnsClientOptions options{runtime.executor(), &clock, configure(resolv_conf_text)};
    options.attempt_timeout = attempt_timeout;
    options.attempts = attempts;
    client = BuiltinDnsClient::create(std::move(options));
    return client;
  }
  // Returns at once with a future, which lets a test move the clock or reset the client while the
  // lookup is pending.
  template <class T>
  std::future<T> start(Task<T> task) {
    return test::start_on_strand(runtime.executor(), std::move(task));
  }
  template <class T>
  T finish(std::future<T> future) {
    return test::finish_within(future, 20s);
  }
  template <class T>
  T run(Task<T> task) {
    return finish(start(std::move(task)));
  }

  quorvel::rt::Runtime runtime{2, 2};  // first, so that it goes last
  // The client is given a pointer to this clock, so the clock is declared first and outlives the
  // fixture's reference to the client.
  quorvel::rt::ManualClock clock;
  std::string folder_;
  std::shared_ptr<BuiltinDnsClient> client;
};

TEST_F(BuiltinClient, AnswersAddressesAndTxtRecordsFromItsNameServer) {
  DnsTestServer server(
      {{"relay.quorvel.test",
        {address_record(make_address("10.1.2.3")), address_record(make_address("10.1.2.4")),
         address_record(make_address("2001:db8::7")),
         txt_record({"addr=192.0.2.1:4433", "relay=https://relay.test/"}), txt_record({"second"})}},
       {"v4only.quorvel.test", {address_record(make_address("10.9.9.9"))}}},
      {"127.0.0.2"});
  // Without this check a server that could not take its address would show up below as puzzling
  // lookup errors.
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n");

  EXPECT_EQ(run(client->lookup_ipv4("relay.quorvel.test")),
            (V4{make_address_v4("10.1.2.3"), make_address_v4("10.1.2.4")}));
  EXPECT_EQ(run(client->lookup_ipv6("relay.quorvel.test")), V6{make_address_v6("2001:db8::7")});
  EXPECT_EQ(run(client->lookup_txt("relay.quorvel.test")),
            (Txt{{{"addr=192.0.2.1:4433", "relay=https://relay.test/"}}, {{"second"}}}));
  // A name without records of the type is an empty answer; a name that does not exist is not.
  EXPECT_EQ(run(client->lookup_ipv6("v4only.quorvel.test")), V6{});
  EXPECT_EQ(run(client->lookup_txt("v4only.quorvel.test")), Txt{});
  EXPECT_EQ(run(client->lookup_ipv4("missing.quorvel.test")),
            std::unexpected(DnsError::not_found()));
  // The explicit length of 24 keeps the bytes after the NUL. A client that stopped at the NUL
  // would look up "relay.quorvel.test", which exists, and wrongly succeed.
  EXPECT_EQ(run(client->lookup_ipv4(std::string("relay.quorvel.test\0.evil", 24))),
            std::unexpected(DnsError::bad_name()));
  EXPECT_EQ(run(client->lookup_ipv4("")), std::unexpected(DnsError::bad_name()));
  // DNS allows 63 bytes in a label and 255 in a name; this single label breaks both limits.
  EXPECT_EQ(run(client->lookup_ipv4(std::string(300, 'a'))), std::unexpected(DnsError::bad_name()));
}

TEST_F(BuiltinClient, TxtRecordsComeBackWholeOverTcpWhenUdpIsTruncated) {
  // The text alone is 658 bytes, above the 512 of a plain UDP answer. 255 is the longest string
  // one length byte can describe, and the embedded NUL and the empty string show that lengths are
  // kept rather than guessed from the contents.
  const std::vector<std::string> strings = {std::string(255, 'a'), std::string(255, 'b'),
                                            std::string(140, 'c'), std::string("nul\0byte", 8), ""};
  DnsTestServer server({{"long.quorvel.test", {txt_record(strings), txt_record({"short"})}}},
                       {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n");

  EXPECT_EQ(run(client->lookup_txt("long.quorvel.test")), (Txt{{strings}, {{"short"}}}));
  EXPECT_EQ(server.questions("long.quorvel.test"), 2) << "once over UDP, once over TCP";
}

TEST_F(BuiltinClient, ATruncatedAnswerWithNoTcpServiceIsAnError) {
  // Two full strings with their length bytes already take 512 bytes, so header and question push
  // the answer past a plain UDP message.
  DnsTestServer server(
      {{"long.quorvel.test", {txt_record({std::string(255, 'a'), std::string(255, 'b')})}}},
      {"127.0.0.2", 53, false});
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n");

  // The part that arrived over UDP must not be passed off as the whole answer.
  EXPECT_EQ(run(client->lookup_txt("long.quorvel.test")), std::unexpected(DnsError::unreachable()));
}

TEST_F(BuiltinClient, ASilentServerIsCutAtTheLookupLimit) {
  DnsTestServer server({{"silent.quorvel.test", {address_record(make_address("10.0.0.1"))}}},
                       {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  // An empty list of messages means the server receives the question and sends nothing back.
  server.script("silent.quorvel.test",
                [](const Question&, Message) { return std::vector<Message>{}; });
  // c-ares itself would wait 30 seconds: the client's own limit ends the lookup first.
  make_client("nameserver 127.0.0.2\n", 30s, 1);

  auto lookup = start(client->lookup_ipv4("silent.quorvel.test"));
  // The question has to be with the server first, so that the lookup is truly waiting for an
  // answer.
  ASSERT_TRUE(eventually([&] { return server.questions("silent.quorvel.test") == 1; }, 5s));
  // The clock may move only once the limit's timer sleeps; a timer set after the advance would end
  // later than the test expects.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + 5s)) << "the lookup limit is not running";
  clock.advance(4900ms);
  // Settling before the check gives a limit that fires too early the chance to show itself.
  ASSERT_TRUE(clock.settle());
  EXPECT_EQ(lookup.wait_for(0s), std::future_status::timeout);
  // 4900 ms and 100 ms make up exactly the 5 s limit.
  clock.advance(100ms);
  EXPECT_EQ(finish(std::move(lookup)), std::unexpected(DnsError::timed_out()));
}

TEST_F(BuiltinClient, ServesCachedAnswersUntilTheirTtlRunsOutOrTheCacheIsCleared) {
  // The lifetimes are chosen per name: 30 s for both record types of the first, 300 s and 10 s
  // within one answer for the second, and 0 for the third.
  DnsTestServer server({{"cached.quorvel.test",
                         {address_record(make_address("10.0.0.1"), 30), txt_record({"v=1"}, 30)}},
                        {"mixed.quorvel.test",
                         {address_record(make_address("10.0.0.2"), 300),
                          address_record(make_address("10.0.0.3"), 10)}},
                        {"uncached.quorvel.test", {address_record(make_address("10.0.0.4"), 0)}}},
                       {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n");
  const V4 cached = {make_address_v4("10.0.0.1")};

  EXPECT_EQ(run(client->lookup_ipv4("cached.quorvel.test")), cached);
  // Other capitals and a final dot must find the same cache entry; the question count below would
  // show a miss.
  EXPECT_EQ(run(client->lookup_ipv4("Cached.Quorvel.Test.")), cached);
  EXPECT_EQ(run(client->lookup_txt("cached.quorvel.test")), (Txt{{{"v=1"}}}));
  EXPECT_EQ(run(client->lookup_txt("cached.quorvel.test")), (Txt{{{"v=1"}}}));
  EXPECT_EQ(server.questions("cached.quorvel.test"), 2) << "one A and one TXT question";

  // 29 s is still inside the 30 s lifetime, and the 2 s that follow bring the total to 31 s, past
  // it.
  clock.advance(29s);
  EXPECT_EQ(run(client->lookup_ipv4("cached.quorvel.test")), cached);
  EXPECT_EQ(server.questions("cached.quorvel.test"), 2);
  clock.advance(2s);
  EXPECT_EQ(run(client->lookup_ipv4("cached.quorvel.test")), cached);
  EXPECT_EQ(run(client->lookup_txt("cached.quorvel.test")), (Txt{{{"v=1"}}}));
  EXPECT_EQ(server.questions("cached.quorvel.test"), 4) << "both asked again after 30 s";

  client->clear_cache();
  EXPECT_EQ(run(client->lookup_ipv4("cached.quorvel.test")), cached);
  // Only the IPv4 lookup was repeated after the clearing, so the count rises by one, from 4 to 5.
  EXPECT_EQ(server.questions("cached.quorvel.test"), 5);

  // The shortest TTL of an answer is the answer's.
  EXPECT_EQ(run(client->lookup_ipv4("mixed.quorvel.test")).value().size(), 2u);
  // After 11 s the record with 10 s has run out but the one with 300 s has not. The whole answer
  // is asked for again, so both addresses come back and the server sees a second question.
  clock.advance(11s);
  EXPECT_EQ(run(client->lookup_ipv4("mixed.quorvel.test")).value().size(), 2u);
  EXPECT_EQ(server.questions("mixed.quorvel.test"), 2);

  for (int i = 0; i < 2; ++i) run(client->lookup_ipv4("uncached.quorvel.test"));
  EXPECT_EQ(server.questions("uncached.quorvel.test"), 2) << "a TTL of 0 is never cached";
}

TEST_F(BuiltinClient, ResetReadsTheConfigurationAgain) {
  DnsTestServer first({{"relay.quorvel.test", {address_record(make_address("10.0.0.1"))}}},
                      {"127.0.0.2"});
  // Both servers know the same name under different addresses, so the answer tells which one was
  // asked.
  DnsTestServer second({{"relay.quorvel.test", {address_record(make_address("10.0.0.2"))}}},
                       {"127.0.0.3"});
  ASSERT_TRUE(first.bound() && second.bound());
  make_client("nameserver 127.0.0.2\n");
  EXPECT_EQ(run(client->lookup_ipv4("relay.quorvel.test")), V4{make_address_v4("10.0.0.1")});

  configure("nameserver 127.0.0.3\n");
  // Without this the cache would answer, and the lookup would say nothing about which server is in
  // use.
  client->clear_cache();
  EXPECT_EQ(run(client->lookup_ipv4("relay.quorvel.test")), V4{make_address_v4("10.0.0.1")})
      << "the file is read once, until a reset";
  // No clear_cache comes before the next lookup, so a reset must also stop serving the answer
  // cached from the first server.
  client->reset();
  EXPECT_EQ(run(client->lookup_ipv4("relay.quorvel.test")), V4{make_address_v4("10.0.0.2")});
  // The first server was asked at the start and after the clearing, the second only after the
  // reset.
  EXPECT_EQ(first.questions(), 2);
  EXPECT_EQ(second.questions(), 1);
}

// A script that sends the zone's answer changed by `change`.
DnsTestServer::Script changed(std::function<void(Message&, const Question&)> change) {
  // The server hands the script its regular answer by value, so the change affects this one reply
  // and not the zone.
  return [change](const Question& question, Message answer) {
    change(answer, question);
    return std::vector<Message>{std::move(answer)};
  };
}

// Appends a finished record and raises the answer count, the big-endian number in header bytes 6
// and 7. A record added without this would not be read as an answer.
Message with_record(Message answer, const Message& record) {
  answer.insert(answer.end(), record.begin(), record.end());
  test::put16(answer, 6, (answer[6] << 8 | answer[7]) + 1);
  return answer;
}

// Each case gives one name its own kind of broken reply. Replies that do not match the question
// are passed over until the timeout, matching but malformed ones end as bad answers, and error
// codes from the server end as unreachable.
TEST_F(BuiltinClient, BadAnswersEndInErrorsNeverInCrashesOrHangs) {
  struct Case {
    std::string name;
    DnsTestServer::Script script;
    DnsResult<V4> expected;
  };
  const V4 genuine = {make_address_v4("10.0.0.1")};
  // Record headers: name pointer, type, class IN, TTL 60, data length.
  const Message a_head = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60};
  // The declared length is kept apart from the data so that the two can disagree. The name 0xC0
  // 0x0C in a_head is a compression pointer to offset 12, just after the header, where the
  // question's name begins.
  auto a_with_length = [&](unsigned length, Message data) {
    Message record = a_head;
    record.push_back(static_cast<unsigned char>(length >> 8));
    record.push_back(static_cast<unsigned char>(length));
    record.insert(record.end(), data.begin(), data.end());
    return record;
  };
  // The changed bytes follow the DNS layout: byte 1 is the low half of the id, byte 13 the first
  // letter of the name after its length byte, and the third byte from the question's end the low
  // half of its type, where 28 means AAAA. Byte 7 is the low half of the answer count, so raising
  // it promises a record that does not follow.
  const std::vector<Case> cases = {
      {"wrong-id", changed([](Message& m, const Question&) { m[1] ^= 0xFF; }),
       std::unexpected(DnsError::timed_out())},
      {"wrong-name", changed([](Message& m, const Question&) { m[13] = 'x'; }),
       std::unexpected(DnsError::timed_out())},
      {"wrong-type", changed([](Message& m, const Question& q) { m[q.end - 3] = 28; }),
       std::unexpected(DnsError::timed_out())},
      {"forged-first",
       [](const Question&, Message answer) {
         // The forged copy has another id and a changed last byte and goes out first. The lookup
         // has to pass over it and still take the real answer behind it.
         Message forged = answer;
         forged[0] ^= 0xFF;
         forged[forged.size() - 1] = 66;
         return std::vector<Message>{forged, answer};
       },
       genuine},
      {"shorter-than-a-header",
       [](const Question& q, Message) {
         // Five bytes do not make up the 12-byte header, so the reply cannot be matched to a
         // question and the lookup keeps waiting.
         return std::vector<Message>{Message(q.query.begin(), q.query.begin() + 5)};
       },
       std::unexpected(DnsError::timed_out())},
      {"count-beyond-end", changed([](Message& m, const Question&) { m[7] += 1; }),
       std::unexpected(DnsError::bad_answer())},
      {"data-past-end",
       [&](const Question& q, Message) {
         // The record claims 100 bytes of data while the message ends after four.
         return std::vector<Message>{
             with_record(test::reply_head(q), a_with_length(100, {1, 2, 3, 4}))};
       },
       std::unexpected(DnsError::bad_answer())},
      // c-ares skips an address record of the wrong size.
      {"short-address",
       [&](const Question& q, Message) {
         // The length of 3 is true, so the message itself is well formed; the result is an empty
         // answer and not an error.
         return std::vector<Message>{with_record(test::reply_head(q), a_with_length(3, {1, 2, 3}))};
       },
       V4{}},
      {"pointer-loop",
       [&](const Question& q, Message) {
         Message answer = test::reply_head(q);
         // This is the offset at which the record will start, and it has to fit the low byte of
         // the pointer, so the reply head must stay below 256 bytes.
         const auto self = static_cast<unsigned char>(answer.size());
         Message record = a_with_length(4, {1, 2, 3, 4});
         record[1] = self;  // the record's name points at itself
         return std::vector<Message>{with_record(answer, record)};
       },
       std::unexpected(DnsError::bad_answer())},
      // c-ares asks the next server after these; none left, it gives up on all of them.
      {"server-failure",
       [](const Question& q, Message) { return std::vector<Message>{test::reply_head(q, 2)}; },
       std::unexpected(DnsError::unreachable())},
      {"refused",
       [](const Question& q, Message) { return std::vector<Message>{test::reply_head(q, 5)}; },
       std::unexpected(DnsError::unreachable())},
  };
  // Each name gets a regular record, so the scripts that alter an answer have a valid one to start
  // from.
  test::Zone zone;
  for (const auto& c : cases)
    zone[c.name + ".quorvel.test"] = {address_record(make_address("10.0.0.1"))};
  DnsTestServer server(zone, {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  for (const auto& c : cases) server.script(c.name + ".quorvel.test", c.script);
  // Answers c-ares does not take are waited out: its own limit ends them.
  make_client("nameserver 127.0.0.2\n", 300ms, 1);

  // The lookups are all started before the first is awaited, so the cases that end by timeout wait
  // side by side and not one after another.
  std::vector<std::future<DnsResult<V4>>> lookups;
  for (const auto& c : cases)
    lookups.push_back(start(client->lookup_ipv4(c.name + ".quorvel.test")));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Names the case in a failure message, since the expectation below is the same line for each
    // of them.
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(finish(std::move(lookups[i])), cases[i].expected);
  }
}

TEST_F(BuiltinClient, ATxtRecordWhoseStringRunsPastItsDataIsAnError) {
  // The string's length byte says 10 but three characters follow. The record's outer length is not
  // what is wrong, so the error has to come from reading the strings.
  test::Record broken{test::kTypeTxt, 60, {10, 'a', 'b', 'c'}};
  DnsTestServer server({{"broken.quorvel.test", {broken}}}, {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n");
  EXPECT_EQ(run(client->lookup_txt("broken.quorvel.test")),
            std::unexpected(DnsError::bad_answer()));
}

TEST_F(BuiltinClient, ADroppedLookupLeavesTheClientSound) {
  DnsTestServer server({{"relay.quorvel.test", {address_record(make_address("10.0.0.1"))}}},
                       {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  // With 5 s for its single attempt, c-ares is still waiting when the test gives the lookup up.
  make_client("nameserver 127.0.0.2\n", 5s, 1);
  // A lookup given up after 50 ms of the test's clock: whether it had an answer by then.
  auto dropped = [&] {
    // The client and the clock are parameters and not captures: the lambda object is gone at the
    // end of this statement, while the coroutine's frame keeps its parameters, here references to
    // objects that live on.
    auto giving_up = start([](BuiltinDnsClient& client, quorvel::rt::Clock& clock) -> Task<bool> {
      auto lookup = client.lookup_ipv4("relay.quorvel.test");
      auto answer = co_await quorvel::rt::with_timeout(clock, 50ms, std::move(lookup));
      co_return answer.has_value();
    }(*client, clock));
    // The timeout must be asleep on the clock before the clock moves, or the 50 ms would pass
    // before it began to count.
    EXPECT_TRUE(clock.wait_for_sleepers(clock.now() + 50ms));
    clock.advance(50ms);
    return finish(std::move(giving_up));
  };
  const std::string name = "relay.quorvel.test";

  // The answer arrives after its lookup has gone. The answer to a later question on the
  // same socket comes after it, so once that one is in the dropped answer has been read.
  server.hold();
  // The server holds its answer back, so the lookup can only end by the timeout.
  EXPECT_FALSE(dropped());
  server.release();
  EXPECT_EQ(run(client->lookup_ipv4("unknown.quorvel.test")),
            std::unexpected(DnsError::not_found()));
  EXPECT_EQ(run(client->lookup_ipv4(name)), V4{make_address_v4("10.0.0.1")});
  // One question came from the dropped lookup and one from the lookup just above, which the cache
  // could not answer.
  EXPECT_EQ(server.questions(name), 2) << "a dropped lookup's answer is not cached";

  // A lookup keeps its client alive.
  client->clear_cache();
  server.hold();
  auto outliving = start(client->lookup_ipv4(name));
  // The third question shows that the lookup has really gone out before the test lets go of its
  // client. Without the clearing above, the cached answer would have ended it at once.
  ASSERT_TRUE(eventually([&] { return server.questions(name) == 3; }, 5s));
  // This drops the fixture's reference, not the client's configuration; the pending lookup must
  // still get its answer.
  client.reset();
  server.release();
  EXPECT_EQ(finish(std::move(outliving)), V4{make_address_v4("10.0.0.1")});

  // The client goes while c-ares still waits for a dropped lookup's answer.
  make_client("nameserver 127.0.0.2\n", 5s, 1);
  server.hold();
  EXPECT_FALSE(dropped());
  // No result is left to compare here. The test passes if the client can go with a question still
  // open, and the held answer is released only afterwards.
  client.reset();
  server.release();
}

TEST_F(BuiltinClient, AResetEndsTheLookupsWaitingOnThePreviousConfiguration) {
  DnsTestServer server({{"relay.quorvel.test", {address_record(make_address("10.0.0.1"))}}},
                       {"127.0.0.2"});
  ASSERT_TRUE(server.bound());
  make_client("nameserver 127.0.0.2\n", 5s, 1);
  server.hold();
  auto waiting = start(client->lookup_ipv4("relay.quorvel.test"));
  // A reset before the question had gone out would not test a lookup that is waiting on the old
  // configuration.
  ASSERT_TRUE(eventually([&] { return server.questions() == 1; }, 5s));
  client->reset();
  // The lookup ends by the reset itself, as the server is still holding the answer.
  EXPECT_EQ(finish(std::move(waiting)), std::unexpected(DnsError::cancelled()));
  server.release();
  // The client stays usable: a lookup after the reset gets its answer from the configuration read
  // anew.
  EXPECT_EQ(run(client->lookup_ipv4("relay.quorvel.test")), V4{make_address_v4("10.0.0.1")});
}

// Stands outside the fixture because it sends no question, and so runs without the private name
// servers too.
TEST(BuiltinClientLifetime, AClientThatNeverLookedAnythingUpMayOutliveItsRuntime) {
  std::shared_ptr<BuiltinDnsClient> client;
  {
    quorvel::rt::Runtime runtime(1, 1);
    // The executor belongs to a runtime that ends with this block, so the calls below must work
    // without running anything on it.
    client = BuiltinDnsClient::create({runtime.executor()});
  }
  client->clear_cache();
  // This is the client's own reset; the one after it drops the last reference and destroys the
  // client.
  client->reset();
  client.reset();
}

// The whole road: the operating system's resolution (127.0.0.1, from the namespace's
// /etc/resolv.conf) first, the built-in client (its own file naming 127.0.0.2) after it.
TEST_F(BuiltinClient, AnswersWhatTheOperatingSystemCannotResolve) {
  // Each server knows a name the other does not, so an answer shows which of the two gave it.
  DnsTestServer system({{"system.quorvel.test", {address_record(make_address("10.5.5.5"))}}},
                       {"127.0.0.1"});
  DnsTestServer own({{"fallback.quorvel.test",
                      {address_record(make_address("10.6.6.6")),
                       address_record(make_address("2001:db8::66")), txt_record({"k=v"})}}},
                    {"127.0.0.2"});
  ASSERT_TRUE(system.bound() && own.bound());
  make_client("nameserver 127.0.0.2\n");
  // The system's resolution gets the blocking pool and a real clock, while the built-in client
  // keeps the fixture's manual one.
  auto resolver = dns_resolver(
      client, platform::Environment{&runtime.blocking_pool(), &quorvel::rt::steady_clock()});

  EXPECT_EQ(run(resolver.lookup_ipv4("fallback.quorvel.test")), V4{make_address_v4("10.6.6.6")});
  EXPECT_EQ(run(resolver.lookup_ipv6("fallback.quorvel.test")),
            V6{make_address_v6("2001:db8::66")});
  // Only more than zero is required, as the system's resolver may ask more than once for a name.
  EXPECT_GT(system.questions("fallback.quorvel.test"), 0) << "the system was asked first";
  EXPECT_EQ(run(resolver.lookup_ipv4("system.quorvel.test")), V4{make_address_v4("10.5.5.5")});
  // An answer from the system ends the lookup, so the built-in client's server hears nothing of
  // this name.
  EXPECT_EQ(own.questions("system.quorvel.test"), 0);

  // Taken just before the TXT lookup, so the comparison after it counts that lookup alone.
  const int system_asked = system.questions();
  EXPECT_EQ(run(resolver.lookup_txt("fallback.quorvel.test")), (Txt{{{"k=v"}}}));
  EXPECT_EQ(system.questions(), system_asked) << "TXT lookups skip the system";
  // Neither server has this name, so the error comes back only after both ways have been tried.
  EXPECT_EQ(run(resolver.lookup_ipv4("nowhere.quorvel.test")),
            std::unexpected(DnsError::not_found()));
}

}  // namespace
}  // namespace tessel_network::dns
