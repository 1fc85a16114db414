/*
 * Drives a listener over loopback sockets and checks both what a device receives and what the
 * daemon holds afterwards. A test opens the listener through the fixture, sends raw HTTP bytes
 * with Client or exchange, and compares the status and body that come back. Two kinds of time are
 * in play: the listener's limits follow clock_, which a test moves by hand, while the durations
 * given to answer and similar calls are real waiting time. Before a test moves the clock or
 * requests a stop, it often has to wait until the connections have reached the state it wants to
 * examine. An accepted request uses up the token, so the order of valid requests within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <future>
#include <list>
#include <thread>

#include "listener_fixture.hpp"

namespace agentd::pair_http::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(PairListenerTest, AValidRequestIsAcceptedAtOnceAndLeftPendingForTheUser) {
  open_listener();
  // The subscription is made before the request is sent, so the event raised while serving it is
  // there for try_receive further down.
  auto receiver = daemon_->subscribe();
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "valid request");

  // The 200 answer says that the request was recorded, not that the user agreed to it: the state
  // is "pending" and carries the device's id and name.
  const auto state = await(daemon_->pairing_state());
  EXPECT_EQ(state.state, "pending");
  ASSERT_TRUE(state.request);
  EXPECT_EQ(state.request->device_id, kDevice);
  EXPECT_EQ(state.request->name, "Phone");
  auto event = receiver.try_receive();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event.name, "pairing-progress");

  // The token is single-use: the same body again is refused with the daemon's message.
  expect_answer(exchange(post(valid_body())), 401, kRefusedBody, "second use of the token");
}

TEST_F(PairListenerTest, EachBadInputGetsItsAnswerAndALaterValidRequestIsStillServed) {
  open_listener();
  // The name alone is longer than 4096 bytes, so the case is over the limit whatever the rest of
  // the body adds.
  std::string oversized_name(5000, 'n');
  std::string upper_token = token_;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string request;
    // Needed where the received bytes alone do not show that the request is over, such as headers
    // without a blank line: the listener would otherwise read on until its limit.
    bool finish_sending;  // the device closes its side after the request
    int status;
    std::string body;
  };
  // The cases fall into two groups. Those answered 400 yield no pair body, so nothing reaches the
  // daemon. Those answered 401 are well formed and are refused by the daemon, whose message
  // becomes the body; the blank name shows this, as its text differs from that of a wrong token.
  const Case cases[] = {
      {"not JSON", post("hello there"), false, 400, kInvalidBody},
      {"JSON without the three strings", post(R"({"token":1})"), false, 400, kInvalidBody},
      {"longer than 4096 bytes", post(pair_body(token_, oversized_name)), false, 400, kInvalidBody},
      {"plain GET", "GET /pair HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, 400, kInvalidBody},
      // Nothing promises a body: the answer comes with the headers' end, not at the limit.
      {"plain GET, the device still sending", "GET /pair HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       false, 400, kInvalidBody},
      {"POST with headers alone", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 400,
       kInvalidBody},
      {"no blank line at all", "POST /pair HTTP/1.1\r\n" + valid_body(), true, 400, kInvalidBody},
      {"wrong token", post(pair_body(std::string(64, '0'))), false, 401, kRefusedBody},
      {"token in uppercase", post(pair_body(upper_token)), false, 401, kRefusedBody},
      {"token one digit short", post(pair_body(token_.substr(1))), false, 401, kRefusedBody},
      {"name the daemon refuses", post(pair_body(token_, " ")), false, 401,
       R"({"message":"Name must contain 1 to 80 printable characters.","ok":false})"},
      {"nothing at all", "", true, 400, kInvalidBody},
  };
  for (const auto& c : cases) {
    // A connection serves one request and is then closed, so a case cannot reuse the client of the
    // one before.
    Client client(port_);
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    if (c.finish_sending) client.finish_sending();
    // The clock stands still: no answer here may wait for the read limit.
    expect_answer(client.answer(5s), c.status, c.body, c.name);
  }
  // Still "waiting" means that no refused case recorded a request. The valid request after it uses
  // the same token, which shows that the refusals did not use it up.
  EXPECT_EQ(await(daemon_->pairing_state()).state, "waiting");
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "valid request after them");
}

TEST_F(PairListenerTest, HeadersAndBodyInSeparateWritesAreReadAsOneRequest) {
  open_listener();
  struct Case {
    const char* name;
    // A function rather than ready-made strings, because the body holds the token and is known
    // only once the window for the case has started.
    std::function<std::vector<std::string>(const std::string& body)> pieces;
  };
  const std::string headers_no_length = "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const Case cases[] = {
      {"headers, then the declared body",
       [](const std::string& body) {
         const auto whole = post(body);
         // find gives the start of the four-byte blank line, so adding 4 puts the split just
         // behind it: the first write holds complete headers and no body byte.
         const auto split = whole.find("\r\n\r\n") + 4;
         return std::vector<std::string>{whole.substr(0, split), whole.substr(split)};
       }},
      {"the body in three pieces",
       [](const std::string& body) {
         const auto whole = post(body);
         const auto split = whole.find("\r\n\r\n") + 4;
         // The pieces hold 5 bytes, 30 bytes and the rest of the body. The body must have at least
         // 35 bytes, since substr throws when its start lies beyond the end.
         return std::vector<std::string>{whole.substr(0, split + 5), whole.substr(split + 5, 30),
                                         whole.substr(split + 35)};
       }},
      {"the blank line split in two",
       [](const std::string& body) {
         const auto whole = post(body);
         // Adding 2 instead of 4 cuts between the two line ends, so neither write contains a whole
         // blank line and the listener has to find it across both.
         const auto split = whole.find("\r\n\r\n") + 2;
         return std::vector<std::string>{whole.substr(0, split), whole.substr(split)};
       }},
      {"no declared length, the body begun with the headers",
       [&](const std::string& body) {
         // Without a declared length, the listener must judge from the body itself whether more is
         // to come. Ten bytes are an unfinished JSON text, so it has to keep reading.
         return std::vector<std::string>{headers_no_length + body.substr(0, 10), body.substr(10)};
       }},
  };
  for (const auto& c : cases) {
    // The case before used up its token and left a request pending, so a new window has to start
    // before valid_body() is called for this one.
    start_window();
    Client client(port_);
    ASSERT_TRUE(client.connected()) << c.name;
    for (const auto& piece : c.pieces(valid_body())) {
      client.send(piece);
      // Long enough for the listener to have read each piece on its own.
      std::this_thread::sleep_for(30ms);
    }
    expect_answer(client.answer(), 200, kAcceptedBody, c.name);
    EXPECT_EQ(await(daemon_->pairing_state()).state, "pending") << c.name;
  }
}

TEST_F(PairListenerTest, PipelinedRequestsGetTheFirstOneAnsweredAndThenTheConnectionClosed) {
  open_listener();
  Client client(port_);
  ASSERT_TRUE(client.connected());
  // Both requests carry the same token. Had the second been served it would have been refused,
  // leaving "Phone" recorded all the same, so it is the comparison of the whole answer that shows
  // it was not.
  client.send(post(valid_body()) + post(pair_body(token_, "Second")));
  // One response, and the close after it: a second answer would follow the first body.
  expect_answer(client.answer(5s), 200, kAcceptedBody, "first of two pipelined requests");
  const auto state = await(daemon_->pairing_state());
  EXPECT_EQ(state.state, "pending");
  ASSERT_TRUE(state.request);
  EXPECT_EQ(state.request->name, "Phone");
}

TEST_F(PairListenerTest, ASlowSenderIsAnsweredAtTheReadLimitWithoutHoldingUpOthers) {
  open_listener();
  Client silent(port_);
  Client partial(port_);
  ASSERT_TRUE(silent.connected() && partial.connected());
  const auto whole = post(valid_body());
  // The headers declare the full length, so with five bytes held back the request stays incomplete
  // and its token unused. That is why the valid request below can still be accepted with it.
  partial.send(whole.substr(0, whole.size() - 5));

  // These are real milliseconds during which clock_ does not move, so an answer here could not
  // come from the read limit.
  EXPECT_FALSE(silent.answer(200ms)) << "answered before the read limit";
  EXPECT_FALSE(partial.answer(10ms));
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "valid request meanwhile");

  clock_.advance(limits_.read_limit);
  expect_answer(silent.answer(), 400, kInvalidBody, "silent connection");
  expect_answer(partial.answer(), 400, kInvalidBody, "body cut short at the limit");
}

TEST_F(PairListenerTest, ManyConnectionsAtOnceAreEachAnswered) {
  open_listener();
  // A list constructs its clients in place and never moves them as it grows, so Client need not be
  // movable.
  std::list<Client> silent;
  std::list<Client> garbage;
  // From eight addresses, none beyond its share of places.
  for (int i = 0; i < 30; ++i) {
    // The sources run from 2 to 9. Thirty rounds with two connections each give the first six
    // addresses 8 connections and the last two 6.
    const auto source = loopback_source(static_cast<std::uint8_t>(2 + i % 8));
    silent.emplace_back(port_, source);
    garbage.emplace_back(port_, source);
    ASSERT_TRUE(silent.back().connected() && garbage.back().connected());
    garbage.back().send(post("[1,2,3]"));
  }
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "valid request among them");
  for (auto& client : garbage) expect_answer(client.answer(), 400, kInvalidBody, "garbage");
  // The garbage connections were answered before this step, since their requests were complete.
  // The silent ones have sent nothing and are answered once the limit passes.
  clock_.advance(limits_.read_limit);
  for (auto& client : silent) expect_answer(client.answer(), 400, kInvalidBody, "silent");
}

TEST_F(PairListenerTest, BeyondTheLimitOnlyAnAddressHoldingFewerPlacesGetsOne) {
  Limits limits;
  limits.max_connections = 2;
  open_listener(limits);
  const auto holder = loopback_source(2);
  // The order of creation matters: first becomes the holder's oldest connection and is the one
  // expected to make room later.
  auto first = std::make_unique<Client>(port_, holder);
  auto second = std::make_unique<Client>(port_, holder);
  ASSERT_TRUE(first->connected() && second->connected());
  // Both taken before the third arrives: each reads under its limit.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + limits.busy_read_limit, 2));

  // The holder's address has every place: its next connection is closed unanswered.
  Client refused(port_, holder);
  // Connecting succeeds even for a refused connection, because the system completes it before the
  // listener accepts it. The refusal shows as a close without an answer, which is status 0; an
  // empty result would mean that the connection was still open.
  ASSERT_TRUE(refused.connected());
  refused.send(post(valid_body()));
  auto answer = refused.answer(5s);
  ASSERT_TRUE(answer) << "a connection beyond the limit was left open";
  EXPECT_EQ(answer->status, 0) << "a connection beyond the limit was served";

  // Another address gets the place of the holder's oldest connection, which is answered
  // as at its read limit; the clock stands still throughout.
  Client device(port_, loopback_source(3));
  ASSERT_TRUE(device.connected());
  device.send(post(valid_body()));
  expect_answer(device.answer(5s), 200, kAcceptedBody, "device at another address");
  expect_answer(first->answer(5s), 400, kInvalidBody, "oldest connection of the holder");
  EXPECT_FALSE(second->answer(100ms)) << "the holder's other connection was ended too";
}

TEST_F(PairListenerTest, StopsAcceptingAfterItsLifetimeWhileAcceptedConnectionsFinish) {
  open_listener();
  // One second is left of the lifetime, enough to show that requests are still served right up to
  // its end.
  clock_.advance(limits_.lifetime - 1s);
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "just before the end");
  Client late(port_);
  ASSERT_TRUE(late.connected());
  // Accepted before the listener ends: it reads under its limit.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + limits_.read_limit));

  clock_.advance(1s);
  EXPECT_TRUE(refused_within(port_, 5s)) << "still accepting after its lifetime";
  // The late connection began reading one second before the lifetime L ended, so with a read limit
  // R it is due at L - 1s + R. The two advances bring the clock to L + R, past that point.
  clock_.advance(limits_.read_limit);
  expect_answer(late.answer(), 400, kInvalidBody, "connection accepted before the end");
}

TEST_F(PairListenerTest, AStopEndsTheListenerAndItsWaitingConnectionsBeforeAnyLimit) {
  // Counted before the listener opens, so that an equal count after the stop proves that the
  // serving has let go of its shared pointers.
  const auto daemon_holders = daemon_.use_count();
  auto stop = std::make_shared<ListenerStop>();
  open_listener({}, stop);
  expect_answer(exchange(post(valid_body())), 200, kAcceptedBody, "request before the stop");
  Client silent(port_);
  Client partial(port_);
  ASSERT_TRUE(silent.connected() && partial.connected());
  const auto whole = post(valid_body());
  partial.send(whole.substr(0, whole.size() - 5));
  // Both accepted and reading.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + limits_.read_limit, 2));
  // Two connections are open and the count is 1, so running() does not count connections.
  EXPECT_EQ(stop->running(), 1u);

  // The clock stands still: nothing here may wait for a lifetime, read or linger limit.
  ASSERT_TRUE(stopped_within(stop, 5s)) << "the stop did not end the serving";
  EXPECT_EQ(stop->running(), 0u);
  EXPECT_TRUE(refused_within(port_, 1s)) << "still accepting after the stop";
  for (auto* client : {&silent, &partial}) {
    auto answer = client->answer(1s);
    ASSERT_TRUE(answer) << "connection left open after the stop";
    // Status 0 is a close without a response. Neither request was complete, so nothing had reached
    // the daemon that would need an answer.
    EXPECT_EQ(answer->status, 0) << "a request cut short by the stop was answered";
  }
  EXPECT_EQ(daemon_.use_count(), daemon_holders) << "a task still holds the daemon";

  // The request that came before the stop stays recorded; a listener opened with the
  // same stop ends at once.
  EXPECT_EQ(await(daemon_->pairing_state()).state, "pending");
  open_listener({}, stop);
  EXPECT_TRUE(refused_within(port_, 1s)) << "a listener opened after the stop accepts";
  EXPECT_TRUE(stopped_within(stop, 5s));
}

// The daemon's submission, once `gate` has changed; `entered` is set when it is reached.
quorvel::rt::Task<types::Result<types::PairRequest>> submit_after(
    std::shared_ptr<Daemon> daemon, std::shared_ptr<quorvel::rt::Notify> gate,
    std::shared_ptr<std::promise<void>> entered, std::string token, std::string device_id,
    std::string name) {
  // A promise can be set once, and a second submission would throw here, so this helper suits a
  // test that submits a single request. The parameters are taken by value because the coroutine
  // outlives the call that starts it.
  entered->set_value();
  (void)co_await gate->wait_changed(0);
  auto submitted =
      co_await daemon->submit_pair(std::move(token), std::move(device_id), std::move(name));
  co_return submitted;
}

TEST_F(PairListenerTest, ARequestAlreadyWithTheSubmissionAtTheStopIsStillAnswered) {
  auto stop = std::make_shared<ListenerStop>();
  auto gate = std::make_shared<quorvel::rt::Notify>();
  auto entered = std::make_shared<std::promise<void>>();
  auto reached = entered->get_future();
  open_listener_submitting(
      [daemon = daemon_, gate, entered](std::string token, std::string device_id,
                                        std::string name) {
        return submit_after(daemon, gate, entered, std::move(token), std::move(device_id),
                            std::move(name));
      },
      stop);
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send(post(valid_body()));
  // The stop must not come before this point: a request still being read would be closed
  // unanswered, as in the test above, and the submission would not be tested.
  ASSERT_EQ(reached.wait_for(5s), std::future_status::ready);

  // The stop is requested without waiting for it to finish, since the serving cannot end while the
  // gate holds the submission back.
  stop->request();
  EXPECT_TRUE(refused_within(port_, 5s)) << "still accepting after the stop";
  EXPECT_FALSE(client.answer(50ms)) << "the connection ended in the middle of its submission";
  EXPECT_EQ(stop->running(), 1u);

  // The gate opens after the checks above, which need the submission to be still under way. From
  // here the daemon records the request and the answer can go out, after which the serving ends.
  gate->notify_all();
  expect_answer(client.answer(), 200, kAcceptedBody, "request submitted before the stop");
  EXPECT_TRUE(stopped_within(stop, 5s));
  EXPECT_EQ(stop->running(), 0u);
  EXPECT_EQ(await(daemon_->pairing_state()).state, "pending");
}

}  // namespace
}  // namespace agentd::pair_http::testing
