/*
 * Runs endpoints against each other on loopback and checks how a connection's end looks from each
 * side: who ended it, in what way, and with which code and reason. The cases cover application
 * closes, refused and unanswered handshakes, idle timeouts, endpoint shutdown and a host that
 * restarts. Where time matters, some tests drive the host with a manual clock while real-time
 * limits keep a failure from hanging. Where a close must get lost, a UDP relay sits between the
 * two endpoints and drops packets towards the device.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "peer_test_support.hpp"
#include "quorvel/rt/timeout.hpp"
#include "udp_relay.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The first close fixes the reason on both sides: after the two later calls with code 0, both
// still report code 1 and "stream limit". Only the origin differs, local on the server and peer on
// the client.
TEST(PeerClose, ThePeerReadsTheApplicationCodeAndReasonAndALaterCloseChangesNothing) {
  ConnectedPair pair;
  pair.server_connection.close(1, "stream limit");
  // Waiting here lets the server's close arrive first. Otherwise the client's own close further
  // down could win and be recorded as a local one.
  auto seen = run(pair.runtime, pair.client_connection.closed());
  EXPECT_EQ(seen, (ConnectionClose{ConnectionClose::Origin::peer,
                                   ConnectionClose::Kind::application, 1, "stream limit"}));
  // Later closes on either side do not replace the first.
  pair.server_connection.close(0, "connection ended");
  pair.client_connection.close(0, "connection ended");
  EXPECT_EQ(pair.server_connection.close_reason(),
            (ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::application, 1,
                             "stream limit"}));
  EXPECT_EQ(pair.client_connection.close_reason(), seen);
  // A stream opened after the close gets an error back instead of waiting for a connection that is
  // gone.
  auto stream = run(pair.runtime, pair.client_connection.open_bi());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().code, ErrorCode::connection_closed);
}

TEST(PeerClose, AWaitingStreamAcceptEndsWhenThePeerCloses) {
  ConnectedPair pair;
  auto result =
      run(pair.runtime, [](Connection server, Connection client) -> rt::Task<Result<BiStream>> {
        // && completes once both tasks have. The accept reports its failure as a value, not an
        // exception, so it does not cancel the task beside it. A void task would drop out of the
        // result, so the closer returns an int to keep a pair to unpack.
        auto [accepted, ignored] =
            co_await (server.accept_bi() && [](Connection client) -> rt::Task<int> {
              client.close(0, "bye");
              co_return 0;
            }(client));
        (void)ignored;
        // A structured binding is not moved implicitly on return, so the move has to be spelled
        // out.
        co_return std::move(accepted);
      }(pair.server_connection, pair.client_connection));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::connection_closed);
}

TEST(PeerClose, DroppingTheLastHandleClosesTheConnectionWithCodeZero) {
  ConnectedPair pair;
  // Assigning an empty handle is the whole close: no code or reason is given, and the server is
  // expected to read code 0 and an empty reason.
  pair.client_connection = {};
  auto seen = run(pair.runtime, pair.server_connection.closed());
  EXPECT_EQ(seen, (ConnectionClose{ConnectionClose::Origin::peer,
                                   ConnectionClose::Kind::application, 0, ""}));
}

TEST(PeerClose, AnIncomingConnectionRefusedBeforeItsHandshakeFailsTheDialler) {
  rt::Runtime runtime;
  auto server = bind_endpoint(runtime, key_from(1));
  auto client = bind_endpoint(runtime, key_from(2));
  auto [refused_from, dialled] =
      run(runtime,
          [](Endpoint server,
             Endpoint client) -> rt::Task<std::tuple<SocketAddress, Result<Connection>>> {
            // The endpoint is a by-value parameter, not a capture, so the handle lives in the
            // coroutine's own frame for as long as it runs.
            auto refuse = [](Endpoint server) -> rt::Task<SocketAddress> {
              auto incoming = co_await server.accept();
              auto from = incoming->remote_address();
              incoming->refuse();
              co_return from;
            };
            // The two must run together, because connect cannot finish until the server has
            // answered. The 5s limit is only a ceiling: a refusal that never arrived would give a
            // different error from the one expected below.
            auto [from, connection] = co_await (
                refuse(server) && client.connect(server.id(), loopback_of(server), test_alpn, 5s));
            co_return std::make_tuple(from, std::move(connection));
          }(server, client));
  // Only the address is compared, as the client's port is chosen at bind time.
  EXPECT_EQ(refused_from.address(), asio::ip::address_v4::loopback());
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code, ErrorCode::connection_refused);
  run(runtime, client.close());
  run(runtime, server.close());
}

TEST(PeerClose, AHandshakeThatGetsNoAnswerFailsAtTheCallersLimit) {
  rt::Runtime runtime;
  auto server = bind_endpoint(runtime, key_from(1));
  auto client = bind_endpoint(runtime, key_from(2));
  // The server never accepts: the dialler's Initial waits in its queue unanswered.
  auto started = std::chrono::steady_clock::now();
  auto dialled = run(runtime, client.connect(server.id(), loopback_of(server), test_alpn, 300ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code, ErrorCode::handshake_timed_out);
  // The lower bound shows that the dialler waited out its whole 300ms instead of failing early for
  // another reason. The upper one shows that its own limit ended the wait, with ample slack for a
  // slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  run(runtime, client.close());
  run(runtime, server.close());
}

// Both cases watch the connection for 4000ms against an idle timeout of 1500ms. A keep-alive each
// 200ms restarts the idle period long before it runs out; with 0ms nothing does, so the end comes
// well inside the watch.
TEST(PeerClose, KeepAliveHoldsAnIdleConnectionOpenAndWithoutItTheIdleTimeoutEndsIt) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  // The idle timeout also bounds the handshake: it leaves room for a slow, loaded machine.
  for (auto c : {Case{200ms, true}, Case{0ms, false}}) {
    TransportConfig transport;
    transport.idle_timeout = 1500ms;
    transport.keep_alive = c.keep_alive;
    ConnectedPair pair(transport);
    auto closed = run(pair.runtime, rt::with_timeout(rt::steady_clock(), 4000ms,
                                                     pair.client_connection.closed()));
    // with_timeout gives an empty result when the time runs out first, so empty means the
    // connection was still open.
    EXPECT_EQ(!closed.has_value(), c.stays_open) << c.keep_alive.count();
    if (closed) {
      EXPECT_EQ(closed->kind, ConnectionClose::Kind::idle_timeout);
    }
  }
}

// The two sides record the same event differently: the peer reads an application close with code 0
// and "endpoint closed", while the closing side's own connection reports the kind endpoint_closed.
TEST(PeerClose, ClosingTheEndpointClosesEveryConnectionAndEndsAccept) {
  ConnectedPair pair;
  auto [accepted, peer_saw] =
      run(pair.runtime,
          [](Endpoint server, Connection client) -> rt::Task<std::tuple<bool, ConnectionClose>> {
            auto close_later = [](Endpoint server) -> rt::Task<int> {
              // The delay gives accept time to be waiting already, so the close has to wake it and
              // not merely be noticed on entry.
              asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
              co_await timer.async_wait(rt::nothrow);
              co_await server.close();
              co_return 0;
            };
            auto [incoming, ignored] = co_await (server.accept() && close_later(server));
            (void)ignored;
            auto seen = co_await client.closed();
            co_return std::make_tuple(incoming.has_value(), seen);
          }(pair.server, pair.client_connection));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(peer_saw, (ConnectionClose{ConnectionClose::Origin::peer,
                                       ConnectionClose::Kind::application, 0, "endpoint closed"}));
  EXPECT_EQ(pair.server_connection.close_reason()->kind, ConnectionClose::Kind::endpoint_closed);
  EXPECT_TRUE(pair.server.is_closed());
  EXPECT_FALSE(run(pair.runtime, pair.server.accept()).has_value());
  // A closed endpoint cannot dial either. The error must be endpoint_closed, not the timeout that
  // the 1s limit would bring.
  auto dialled = run(
      pair.runtime, pair.server.connect(pair.client.id(), loopback_of(pair.client), test_alpn, 1s));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().code, ErrorCode::endpoint_closed);
}

TEST(PeerClose, ClosingTheEndpointWithACodeGivesItToEveryConnectionNotClosedBefore) {
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, key_from(1));
  auto first = bind_endpoint(runtime, key_from(2));
  auto second = bind_endpoint(runtime, key_from(3));
  auto [limited, first_side] = connect_through(runtime, host, first, loopback_of(host));
  auto [open, second_side] = connect_through(runtime, host, second, loopback_of(host));
  // This connection ends on its own first, with code 1. The endpoint's later close with code 0
  // must reach only the second one and leave this reason as it is.
  limited.close(1, "stream limit");
  (void)run(runtime, first_side.closed());
  run(runtime, host.close(0, "connection ended"));
  EXPECT_EQ(run(runtime, second_side.closed()),
            (ConnectionClose{ConnectionClose::Origin::peer, ConnectionClose::Kind::application, 0,
                             "connection ended"}));
  EXPECT_EQ(first_side.close_reason(),
            (ConnectionClose{ConnectionClose::Origin::peer, ConnectionClose::Kind::application, 1,
                             "stream limit"}));
  EXPECT_EQ(open.close_reason()->kind, ConnectionClose::Kind::endpoint_closed);
  run(runtime, first.close());
  run(runtime, second.close());
}

// The host must count idle time on the clock it was given: 30s pass on the manual clock while the
// test takes far less real time.
TEST(PeerClose, TheIdleTimeoutRunsOnTheEndpointsClock) {
  rt::ManualClock clock;  // outlives the runtime and the sleeps on it
  rt::Runtime runtime;
  TransportConfig transport;
  transport.keep_alive = 0ms;
  transport.idle_timeout = 30s;
  auto host = bind_endpoint(runtime, test_builder(key_from(1), transport).clock(clock));
  // The device shares the transport settings because its keep-alives would otherwise restart the
  // host's idle period.
  auto device = bind_endpoint(runtime, key_from(2), {test_alpn}, transport);
  auto [host_side, device_side] = connect_through(runtime, host, device, loopback_of(host));
  // A packet of the handshake still in flight starts the idle period again at the clock's
  // current time, so the clock moves on until a whole period passes with nothing arriving.
  auto closed = run(runtime, rt::with_timeout(rt::steady_clock(), 0s, host_side.closed()));
  // Each round moves past one full period. If a late packet restarts the period at 31s, it ends at
  // 61s, and the second advance, to 62s, passes it. Five rounds of at most 2s bound the real time
  // spent.
  for (int round = 0; round < 5 && !closed; ++round) {
    clock.advance(31s);
    closed = run(runtime, rt::with_timeout(rt::steady_clock(), 2s, host_side.closed()));
  }
  ASSERT_TRUE(closed) << "the host's idle timeout waited for real time";
  EXPECT_EQ(*closed,
            (ConnectionClose{
                ConnectionClose::Origin::local, ConnectionClose::Kind::idle_timeout, 0, {}}));
  run(runtime, device.close());
  run(runtime, host.close());
}

// What a device learns by speaking after the host's close went missing.
rt::Task<std::optional<ConnectionClose>> speak_and_wait_for_close(Connection device) {
  // The device has not heard of the close, so it can still open a stream, and the write puts a
  // packet on the wire for the host to answer. If opening fails, the wait below still reports what
  // ended the connection.
  auto stream = co_await device.open_bi();
  if (stream) (void)co_await stream->send.write(std::string_view("anyone there?"));
  co_return co_await rt::with_timeout(rt::steady_clock(), 5s, device.closed());
}

TEST(PeerClose, AClosingHostAnswersALatePacketWithItsCloseAgain) {
  rt::ManualClock clock;  // the host's closing period lasts until this clock moves
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, test_builder(key_from(1)).clock(clock));
  auto device = bind_endpoint(runtime, key_from(2));
  UdpRelay relay(loopback_of(host));
  auto [host_side, device_side] = connect_through(runtime, host, device, relay.address());
  // Dropping starts before the close, so that the close itself is what gets lost.
  relay.drop_to_device(true);
  host_side.close(7, "bye");
  // Forwarding resumes only after a packet was dropped; resumed at once, it could let the first
  // close through and the test would prove nothing.
  ASSERT_TRUE(relay.wait_dropped(1, 5s));
  relay.drop_to_device(false);
  auto seen = run(runtime, speak_and_wait_for_close(device_side));
  ASSERT_TRUE(seen) << "the device never heard of the close";
  EXPECT_EQ(*seen, (ConnectionClose{ConnectionClose::Origin::peer,
                                    ConnectionClose::Kind::application, 7, "bye"}));
  run(runtime, device.close());
  run(runtime, host.close());
}

TEST(PeerClose, AHostRestartedWithItsKeyResetsTheConnectionsOfItsPreviousRun) {
  rt::Runtime runtime;
  auto host = bind_endpoint(runtime, key_from(1));
  // Read while the host is still open. The relay keeps sending to this port, so the restarted host
  // must come back on it.
  const auto port = loopback_of(host).port();
  auto device = bind_endpoint(runtime, key_from(2));
  UdpRelay relay(loopback_of(host));
  auto [host_side, device_side] = connect_through(runtime, host, device, relay.address());
  // The host goes without the device hearing of it, and comes back on its port.
  relay.drop_to_device(true);
  run(runtime, host.close());
  ASSERT_TRUE(relay.wait_dropped(1, 5s));
  // A device accepts a stateless reset only with a token it got from the earlier run. The new host
  // shares no connection state with that run, only the key, so the token has to come out the same
  // from it.
  auto builder = test_builder(key_from(1));
  ASSERT_TRUE(builder.bind_address(SocketAddress::unspecified(AddressFamily::ipv4, port)));
  auto restarted = bind_endpoint(runtime, builder);
  // The first drop may have been a packet sent before the close (an acknowledgement), with
  // the close still unread behind it: the relay's old port goes, and all of it with it.
  // Only now that the host has its port back, which the relay's new one might have taken.
  relay.rebind();
  relay.drop_to_device(false);
  // The restarted host does not know the connection this packet belongs to and can answer only
  // with a reset. That carries no code or reason, hence the 0 and the empty text below.
  auto seen = run(runtime, speak_and_wait_for_close(device_side));
  ASSERT_TRUE(seen) << "the device waits for its idle timeout";
  EXPECT_EQ(*seen,
            (ConnectionClose{
                ConnectionClose::Origin::peer, ConnectionClose::Kind::stateless_reset, 0, {}}));
  run(runtime, device.close());
  run(runtime, restarted.close());
}

}  // namespace
}  // namespace quorvel::peer
