/*
 * Connects client endpoints to a running host service and checks what becomes of each connection:
 * which streams are served, when the host ends it and with which code, and what the daemon shows
 * for its device. A case calls start() with a stream handler, puts a key in the store with pair(),
 * dials with connect() and makes one stream's round trip with exchange(); closed() then gives the
 * close that the device saw. Time for the host's ticks and rate windows comes from the manual
 * clock_, so a case first waits until a tick sleeps on it and then advances it. Work that the host
 * does on its own threads is awaited with eventually() or shown_as() in real time.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agentd/network/accept_loop.hpp"
#include "peer_service_fixture.hpp"
#include "wyr_protocol/frame.hpp"

namespace agentd::network::service_testing {
namespace {

using ConnectionTest = PeerServiceTest;

// The threads each device's streams were served on.
struct ServingThreads {
  // Handlers of different devices may run at the same moment on different threads, so every access
  // to by_device holds this lock.
  std::mutex mutex;
  // Keyed by device id. Being a set, it holds one entry however many streams one thread served, so
  // a second entry means that a stream ran elsewhere.
  std::map<std::string, std::set<std::thread::id>> by_device;
};

// Wraps the echo handler: it notes the thread that runs the coroutine's body, then lets the echo
// handler do the serving. The coroutine reads `threads` and `echo` from the closure, so the
// returned handler has to outlive every task it has made.
StreamHandler thread_recording_handler(std::shared_ptr<ServingThreads> threads) {
  auto echo = echo_device_handler();
  return [threads, echo](quorvel::peer::SendStream& send, quorvel::peer::RecvStream& recv,
                         std::shared_ptr<Daemon> daemon, std::string device_id,
                         std::shared_ptr<RateLimit> rate_limit) -> Task<types::Result<>> {
    {
      // The block ends before the co_await below, so the mutex is never held across a suspension,
      // after which the coroutine could continue on another thread.
      std::lock_guard lock(threads->mutex);
      threads->by_device[device_id].insert(std::this_thread::get_id());
    }
    // device_id is moved away here, so the recording above has to come first.
    auto serving = echo(send, recv, std::move(daemon), std::move(device_id), std::move(rate_limit));
    co_return co_await std::move(serving);
  };
}

// Runs the service with two reactors, so that the placing of devices on threads can be observed.
class PlacedConnectionTest : public PeerServiceTest {
 protected:
  void SetUp() override {
    PeerServiceTest::SetUp();
    // Has to be set before the test body calls start(). The pointer does not own the reactors;
    // they are a member of this class, built after the base class and its runtime_, whose executor
    // they take.
    daemon_reactors_ = &reactors_;
  }
  // Destroyed after TearDown has ended the server and the daemon: it outlives every
  // placed task.
  quorvel::rt::Reactors reactors_{2, runtime_->executor()};
};

// The exchanges alternate between the devices over four rounds, so a stream that strayed to the
// other device's thread would add a second id to its set.
TEST_F(PlacedConnectionTest, EachDevicesStreamsRunOnOneThreadAndTwoDevicesOnTwo) {
  auto threads = std::make_shared<ServingThreads>();
  start(thread_recording_handler(threads));
  const auto phone_key = key_from(11);
  const auto laptop_key = key_from(12);
  auto phone = connect_paired(phone_key);
  auto laptop = connect_paired(laptop_key);
  ASSERT_TRUE(phone && laptop);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(exchange(*phone, "hello"));
    ASSERT_TRUE(exchange(*laptop, "hello"));
  }
  std::lock_guard lock(threads->mutex);
  // operator[] gives an empty set for a device that was never recorded, so the size checks below
  // fail cleanly and also guard the two begin() dereferences.
  const auto& on_phone = threads->by_device[device_of(phone_key)];
  const auto& on_laptop = threads->by_device[device_of(laptop_key)];
  ASSERT_EQ(on_phone.size(), 1u);
  ASSERT_EQ(on_laptop.size(), 1u);
  EXPECT_NE(*on_phone.begin(), *on_laptop.begin());
}

TEST_F(ConnectionTest, PairedDeviceIsServedShownOnlineWithItsPathAndOfflineAfterItLeaves) {
  start();
  const auto key = key_from(1);
  pair(key);
  auto& phone = client(key);
  auto connection = connect(phone);
  ASSERT_TRUE(connection);

  auto answer = exchange(*connection, "hello");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "served " + device_of(key));

  const auto online = std::pair<std::string, std::optional<std::string>>("online", "direct");
  // Registration happens on the host after the handshake, so the view may lag behind a served
  // stream and is polled.
  EXPECT_TRUE(eventually([&] { return device_view(device_of(key)) == online; }, kServiceSettles));

  connection->close(0, "bye");
  EXPECT_TRUE(shown_as(key, "offline"));
  EXPECT_EQ(device_view(device_of(key)).second, std::nullopt);
}

// An unpaired connection faces two limits, one for idleness and one for its whole age. The held
// stream rules out the first, so the close seen here comes from the second.
TEST_F(ConnectionTest, UnpairedDeviceIsServedUnregisteredAndEndedAfter130Seconds) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start(echo_device_handler(calls));
  const auto key = key_from(2);
  auto& stranger = client(key);
  auto connection = connect(stranger);
  ASSERT_TRUE(connection);

  // Streams are served all the same: a pairing stream needs no authorization.
  ASSERT_TRUE(exchange(*connection, "pair me"));
  EXPECT_EQ(calls->load(), 1);
  // A stream that stays open, as a pairing stream does until the user answers, keeps the
  // connection from being ended as idle.
  auto pairing = hold_stream(*connection, "waiting for the answer");
  ASSERT_TRUE(pairing) << pairing.error().message;
  // Call 1 was the finished exchange, call 2 is the held stream. It must have reached its handler
  // before the clock moves, or the connection could still count as idle.
  ASSERT_TRUE(eventually([&] { return calls->load() == 2; }, kServiceSettles));

  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kTickPeriod)) << "no tick is waiting";
  clock_.advance(129s);
  ASSERT_TRUE(clock_.settle());
  // The tick at 129 seconds has run and kept the connection: it still serves.
  ASSERT_TRUE(exchange(*connection, "still here"));
  EXPECT_FALSE(connection->close_reason());
  // 129 + 2 = 131 seconds in all, just past the limit of 130.
  clock_.advance(2s);
  EXPECT_EQ(closed(*connection), by_host(kEndedCloseCode, std::string(kEndedReason)));
  // The key was never put in the store, so serving its streams has not made the device known.
  EXPECT_EQ(device_view(device_of(key)).first, "absent");
}

TEST_F(ConnectionTest, DevicePairedWhileConnectedIsRegisteredAtTheNextTick) {
  start();
  const auto key = key_from(3);
  auto& phone = client(key);
  auto connection = connect(phone);
  ASSERT_TRUE(connection);
  // The first tick, due at once, has found the device unpaired.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kTickPeriod)) << "no tick is waiting";
  pair(key);  // straight into the store: no event, so only the tick notices
  // Known to the store but not yet registered as connected: pairing alone does not show a device
  // online.
  EXPECT_EQ(device_view(device_of(key)).first, "offline");
  clock_.advance(1s);
  EXPECT_TRUE(shown_as(key, "online"));
  // Registered now, the 130 seconds no longer apply.
  clock_.advance(200s);
  // 201 seconds have passed on the clock. Settling lets the ticks that came due run first, so that
  // the exchange tests their verdict and not a moment before it.
  ASSERT_TRUE(clock_.settle());
  ASSERT_TRUE(exchange(*connection, "still here"));
  EXPECT_FALSE(connection->close_reason());
}

TEST_F(ConnectionTest, RevocationEndsOnlyTheRevokedDevicesConnections) {
  start();
  const auto revoked_key = key_from(4);
  const auto other_key = key_from(5);
  pair(revoked_key);
  pair(other_key);
  auto revoked = connect(client(revoked_key));
  auto other = connect(client(other_key));
  ASSERT_TRUE(revoked && other);
  // Both connections must be registered before the revocation, or it could meet one that is still
  // treated as unpaired.
  ASSERT_TRUE(eventually(
      [&] {
        return device_view(device_of(revoked_key)).first == "online" &&
               device_view(device_of(other_key)).first == "online";
      },
      kServiceSettles));

  // Measured in real time. The manual clock stands still during the revocation, so no new tick
  // comes due and the close has to come from the event.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(await(daemon().revoke_device(device_of(revoked_key))));
  EXPECT_EQ(closed(*revoked), by_host(kEndedCloseCode, std::string(kEndedReason)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // The revocation's event reached every connection at once; the other one's next tick
  // judges its device again, and it stays.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kTickPeriod));
  clock_.advance(kTickPeriod);
  ASSERT_TRUE(clock_.settle());
  EXPECT_TRUE(exchange(*other, "still here"));
  EXPECT_FALSE(other->close_reason());
}

// The store is changed directly, without the daemon's revoke_device(), so the connection learns of
// it only when a tick looks the device up again.
TEST_F(ConnectionTest, LostAuthorizationEndsARegisteredConnectionAtTheNextTick) {
  start();
  const auto key = key_from(6);
  auto connection = connect_paired(key);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(daemon().store().revoke(device_of(key)));  // no event
  clock_.advance(1s);
  EXPECT_EQ(closed(*connection), by_host(kEndedCloseCode, std::string(kEndedReason)));
}

TEST_F(ConnectionTest, TwoConnectionsOfOneDeviceKeepItOnlineUntilTheLastEnds) {
  start();
  const auto key = key_from(7);
  pair(key);
  auto& phone = client(key);
  auto first = connect(phone);
  auto second = connect(phone);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(shown_as(key, "online"));
  // Each served connection keeps one tick waiting on the clock.
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kTickPeriod, 2));
  // Taken while both ticks wait; the drop to one less marks the end of the first connection's
  // task. Without that wait, "online" could be read before the host had noticed the close, and
  // would prove nothing.
  const auto waiting = clock_.sleepers();

  first->close(0, "bye");
  (void)closed(*first);
  // The host has ended the first one's task once its tick no longer waits.
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == waiting - 1; }, kServiceSettles));
  EXPECT_EQ(device_view(device_of(key)).first, "online");
  second->close(0, "bye");
  EXPECT_TRUE(shown_as(key, "offline"));
}

// A handler that keeps its stream until the peer ends it.
StreamHandler holding_handler() {
  // The echo handler answers only after the device has ended its side, so an unfinished stream
  // keeps its slot.
  return echo_device_handler();
}

TEST_F(ConnectionTest, NinthConcurrentStreamClosesTheConnectionWithStreamLimit) {
  start(holding_handler());
  const auto key = key_from(8);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  // The connection is a parameter, so the coroutine's frame holds its own copy.
  auto close = await([](Connection connection) -> Task<ConnectionClose> {
    // Keeps the streams unfinished until the close has been read, so that no slot comes back
    // early.
    std::vector<quorvel::peer::BiStream> open;
    for (int i = 0; i < 9; ++i) {
      auto opening = connection.open_bi();
      auto stream = co_await std::move(opening);
      // The host may close the connection while streams are still being opened; the loop then goes
      // straight on to read the reason.
      if (!stream) break;
      // A stream reaches the host with its first byte.
      auto writing = stream->send.write("x");
      (void)co_await std::move(writing);
      open.push_back(std::move(*stream));
    }
    auto closing = connection.closed();
    co_return co_await std::move(closing);
  }(*connection));
  EXPECT_EQ(close, by_host(kLimitCloseCode, std::string(kStreamLimitReason)));
}

TEST_F(ConnectionTest, EightConcurrentStreamsAreServed) {
  start(holding_handler());
  const auto key = key_from(9);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  auto answers = await([](Connection connection) -> Task<int> {
    std::vector<quorvel::peer::BiStream> open;
    for (int i = 0; i < 8; ++i) {
      auto opening = connection.open_bi();
      auto stream = co_await std::move(opening);
      // -1 tells a stream that could not be opened apart from a count of missing answers.
      if (!stream) co_return -1;
      auto writing = stream->send.write("x");
      (void)co_await std::move(writing);
      open.push_back(std::move(*stream));
    }
    int answered = 0;
    // Finishing begins only after all eight are open, which makes them truly concurrent; each
    // finish lets one handler answer.
    for (auto& stream : open) {
      (void)stream.send.finish();
      auto reading = stream.recv.read_to_end(1024);
      if (auto answer = co_await std::move(reading); answer && !answer->empty()) ++answered;
    }
    co_return answered;
  }(*connection));
  EXPECT_EQ(answers, 8);
  // Their slots came back: more streams are served.
  EXPECT_TRUE(exchange(*connection, "again"));
  EXPECT_FALSE(connection->close_reason());
}

TEST_F(ConnectionTest, StreamOpenBeyondTheRateLimitClosesTheConnectionWithRequestLimit) {
  start();
  const auto key = key_from(10);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  // The manual clock does not move here, so every exchange falls in one window however slowly the
  // loop runs.
  for (std::uint32_t i = 0; i < RateLimit::kTakesPerWindow; ++i) {
    ASSERT_TRUE(exchange(*connection, "x")) << "stream " << i;
  }
  (void)exchange(*connection, "one too many");
  EXPECT_EQ(closed(*connection), by_host(kLimitCloseCode, std::string(kRequestLimitReason)));
}

TEST_F(ConnectionTest, RateLimitWindowStartsAfresh) {
  start();
  const auto key = key_from(11);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  for (std::uint32_t i = 0; i < RateLimit::kTakesPerWindow; ++i)
    ASSERT_TRUE(exchange(*connection, "x"));
  // The window's takes are used up, so without this step the next stream would close the
  // connection, as in the test above.
  clock_.advance(60s);
  EXPECT_TRUE(exchange(*connection, "next window"));
  EXPECT_FALSE(connection->close_reason());
}

TEST_F(ConnectionTest, FailingHandlerSendsOneProtocolErrorFrameOnItsStreamOnly) {
  // Larger than any negotiated limit a stream could start with, within 1 MiB.
  const std::string message(200000, 'm');
  // The handler writes nothing itself: the frame read below is made by the host from the returned
  // error.
  start([message](quorvel::peer::SendStream&, quorvel::peer::RecvStream&, std::shared_ptr<Daemon>,
                  std::string, std::shared_ptr<RateLimit>) -> Task<types::Result<>> {
    co_return types::fail("protocol_error", message);
  });
  const auto key = key_from(12);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  // The second round shows that the first failure left the connection usable.
  for (int round = 0; round < 2; ++round) {
    auto answer = exchange(*connection, "x");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_GT(answer->size(), 4u);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
    // The length is big-endian: the bytes 00 03 0d 40 would give 3 * 65536 + 13 * 256 + 64 =
    // 200000. The size check above keeps these four reads in bounds.
    const std::uint32_t length =
        (std::uint32_t(bytes[0]) << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
    ASSERT_EQ(length + 4, answer->size()) << "exactly one frame";
    auto frame = wyr_protocol::Frame::decode_payload(std::span(bytes + 4, length));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(frame->holds<wyr_protocol::ProtocolError>());
    EXPECT_EQ(frame->get_if<wyr_protocol::ProtocolError>()->code, "protocol_error");
    EXPECT_EQ(frame->get_if<wyr_protocol::ProtocolError>()->message, message);
  }
  EXPECT_FALSE(connection->close_reason());
}

TEST_F(ConnectionTest, ThirtyThirdConnectionIsRefusedUntilASlotIsFree) {
  start();
  const auto key = key_from(13);
  pair(key);
  auto& phone = client(key);
  std::vector<Connection> connections;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto connection = connect(phone);
    ASSERT_TRUE(connection) << "connection " << i;
    connections.push_back(std::move(*connection));
  }
  auto refused = connect(phone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, quorvel::peer::ErrorCode::connection_refused)
      << refused.error().message;

  connections.front().close(0, "bye");
  (void)closed(connections.front());
  // The host frees the place some time after the device sees its close, so each poll dials anew
  // until one is let in.
  EXPECT_TRUE(eventually([&] { return connect(phone).has_value(); }, kServiceSettles));
}

TEST_F(ConnectionTest, ClosingTheEndpointEndsEveryConnectionAndMarksDevicesOffline) {
  start();
  const auto key = key_from(14);
  auto connection = connect_paired(key);
  ASSERT_TRUE(connection);
  stop();
  // The connection's own close, not the endpoint's, is the one the device reads.
  EXPECT_EQ(closed(*connection), by_host(kEndedCloseCode, std::string(kEndedReason)));
  EXPECT_TRUE(shown_as(key, "offline"));
}

TEST_F(ConnectionTest, AStreamAbortedWithItsConnectionIsResetNotEnded) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  start(echo_device_handler(calls));  // answers only after the device ends its side
  const auto key = key_from(15);
  auto connection = connect_paired(key);
  ASSERT_TRUE(connection);
  auto stream =
      await([](Connection connection) -> Task<quorvel::peer::Result<quorvel::peer::BiStream>> {
        auto opening = connection.open_bi();
        auto opened = co_await std::move(opening);
        if (!opened) co_return opened;
        auto writing = opened->send.write(std::string_view("unfinished"));
        if (auto written = co_await std::move(writing); !written)
          co_return std::unexpected(written.error());
        co_return opened;
      }(*connection));
  ASSERT_TRUE(stream) << stream.error().message;
  // The handler must already be waiting for the rest of the stream, so that the revocation aborts
  // one in service.
  ASSERT_TRUE(eventually([&] { return calls->load() == 1; }, kServiceSettles));

  ASSERT_TRUE(await(daemon().revoke_device(device_of(key))));
  auto read = await(stream->recv.read_to_end(1 << 20));
  // A clean end would look to the device like a complete, empty answer; a failed read tells it
  // that the stream was cut off.
  EXPECT_FALSE(read) << "the aborted stream ended cleanly with \"" << read.value_or("") << "\"";
  EXPECT_EQ(closed(*connection), by_host(kEndedCloseCode, std::string(kEndedReason)));
}

}  // namespace
}  // namespace agentd::network::service_testing
