/*
 * Runs complete QUIC handshakes between two endpoints over loopback and checks what each side
 * learns, both when they succeed and when one side refuses. Accepting and dialling run together in
 * one task, because neither can finish without the other's packets. The successful case continues
 * with a stream echo, the refusals are a parameterised table, and the last test puts a
 * packet-dropping relay in front of a host that asks new clients to prove their address. Failures
 * travel as Result values, so both outcomes can be examined after a failed handshake.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "peer_test_support.hpp"
#include "udp_relay.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Holds both outcomes side by side, so that a test can show the error of either end.
struct Pair {
  Result<Connection> server;
  Result<Connection> client;
};

rt::Task<Pair> connect_pair(Endpoint server, Endpoint client, EndpointId dialled,
                            std::string alpn) {
  // The && runs both operations at once and waits for both; one after the other, the accept would
  // wait for a client that has not dialled yet. It cancels the other side only when one throws, so
  // an error returned as a Result still lets the other side report its own.
  auto [accepted, dialled_result] =
      co_await (accept_one(server) && client.connect(dialled, loopback_of(server), alpn, 5s));
  co_return Pair{std::move(accepted), std::move(dialled_result)};
}

TEST(PeerHandshake, EachSideLearnsTheOtherSidesKeyAndDataCrossesAStream) {
  rt::Runtime runtime;
  auto server_key = key_from(1);
  auto client_key = key_from(2);
  auto server = bind_endpoint(runtime, server_key);
  auto client = bind_endpoint(runtime, client_key);
  auto pair = run(runtime, connect_pair(server, client, server.id(), test_alpn));
  ASSERT_TRUE(pair.server) << pair.server.error().message;
  ASSERT_TRUE(pair.client) << pair.client.error().message;
  EXPECT_EQ(pair.server->remote_key(), client_key.public_key());
  EXPECT_EQ(pair.client->remote_key(), server_key.public_key());
  EXPECT_EQ(pair.client->alpn(), test_alpn);
  EXPECT_EQ(pair.server->alpn(), test_alpn);

  // The connections are parameters and not captures, because a coroutine keeps its parameters in
  // its own frame, while captures stay in the lambda object.
  auto echoed = run(runtime, [](Connection server, Connection client) -> rt::Task<std::string> {
    auto stream = co_await client.open_bi();
    if (!stream) co_return "open failed";
    (void)co_await stream->send.write(std::string_view("hello over quic"));
    (void)stream->send.finish();
    // A QUIC peer learns of a new stream only from its first frame. The client therefore writes
    // before this wait; with the order reversed, this single coroutine would wait for a stream the
    // server never hears of.
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return "accept failed";
    // The read ends when the client's finish arrives, so without that finish it would not
    // complete. The 15 bytes of the greeting, and the 24 of the reply, stay well within 1024.
    auto text = co_await accepted->recv.read_to_end(1024);
    if (!text) co_return "read failed";
    (void)co_await accepted->send.write(*text + " and back");
    (void)accepted->send.finish();
    auto reply = co_await stream->recv.read_to_end(1024);
    co_return reply ? *reply : "reply failed";
  }(*pair.server, *pair.client));
  EXPECT_EQ(echoed, "hello over quic and back");

  auto paths = pair.client->paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(pair.client->selected_path(), paths[0].id);
  // std::get throws if the path's remote is not a socket address, so this line also requires the
  // path to be a direct one.
  EXPECT_EQ(std::get<SocketAddress>(paths[0].remote), loopback_of(server));
  run(runtime, client.close());
  run(runtime, server.close());
}

// The close is kept beside the result because a failed handshake yields an error and no connection
// that could be asked for its close reason.
struct ServerSide {
  Result<Connection> connection;
  std::optional<ConnectionClose> close;
};

// Takes the steps of accepting one by one, so that `connecting` is still at hand after a failed
// handshake.
rt::Task<ServerSide> accept_with_details(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming)
    co_return ServerSide{std::unexpected(EndpointError::endpoint_closed()), std::nullopt};
  auto connecting = incoming->accept();
  if (!connecting) co_return ServerSide{std::unexpected(connecting.error()), std::nullopt};
  auto connection = co_await connecting->handshake(5s);
  // close_reason() is read after the handshake has ended, when the reason is known.
  co_return ServerSide{std::move(connection), connecting->close_reason()};
}

struct RefusalCase {
  const char* name;
  bool dial_wrong_key;
  bool client_claims_foreign_key;
  const char* client_alpn;
  ErrorCode client_error;
  ErrorCode server_error;
  std::uint64_t transport_code;       // QUIC crypto error: 0x100 + the TLS alert
  ConnectionClose::Origin closed_by;  // the side that sent the alert, seen from the server
};

// The fixture has no state; it exists to carry the RefusalCase into the test body.
class PeerHandshakeRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PeerHandshakeRefusal, FailsOnBothSidesWithTheAlertOfTheSideThatRefused) {
  const auto& c = GetParam();
  rt::Runtime runtime;
  auto server = bind_endpoint(runtime, key_from(1));
  auto builder = Builder::empty().default_preset().secret_key(key_from(2)).alpns({c.client_alpn});
  // The client still has key 2 as its secret but presents the public key of key 3, so its proof of
  // possession cannot match the key it shows.
  if (c.client_claims_foreign_key) builder.present_foreign_key_ForTest(key_from(3).public_key());
  auto client = *builder.bind(runtime.executor());
  // Key 4 belongs to no endpoint here. The address dialled is still the server's, so the packets
  // arrive and only the identity check can fail.
  auto dialled = c.dial_wrong_key ? key_from(4).public_key() : server.id();

  auto [server_side, client_side] =
      run(runtime,
          [](Endpoint server, Endpoint client, EndpointId dialled,
             std::string alpn) -> rt::Task<std::tuple<ServerSide, Result<Connection>>> {
            auto [s, cl] = co_await (accept_with_details(server) &&
                                     client.connect(dialled, loopback_of(server), alpn, 5s));
            co_return std::make_tuple(std::move(s), std::move(cl));
          }(server, client, dialled, c.client_alpn));

  ASSERT_FALSE(client_side);
  EXPECT_EQ(client_side.error().code, c.client_error) << client_side.error().message;
  ASSERT_FALSE(server_side.connection);
  EXPECT_EQ(server_side.connection.error().code, c.server_error)
      << server_side.connection.error().message;
  // The close must be present before its fields are read; it is empty if no connection reached the
  // handshake.
  ASSERT_TRUE(server_side.close);
  EXPECT_EQ(server_side.close->kind, ConnectionClose::Kind::transport);
  EXPECT_EQ(server_side.close->code, c.transport_code);
  EXPECT_EQ(server_side.close->origin, c.closed_by);
  run(runtime, client.close());
  run(runtime, server.close());
}

// The codes follow from the alerts: 0x12a is 0x100 + 42 (bad_certificate), 0x133 is 0x100 + 51
// (decrypt_error) and 0x178 is 0x100 + 120 (no_application_protocol). Only in the first case does
// the client refuse, so the server sees the close as coming from its peer; in the others the
// server closes and the origin is local.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerHandshakeRefusal,
    ::testing::Values(RefusalCase{"WrongDialledKey", true, false, test_alpn,
                                  ErrorCode::peer_key_mismatch, ErrorCode::handshake_failed, 0x12a,
                                  ConnectionClose::Origin::peer},
                      RefusalCase{"ClientPresentsAKeyItDoesNotHold", false, true, test_alpn,
                                  ErrorCode::handshake_failed, ErrorCode::handshake_failed, 0x133,
                                  ConnectionClose::Origin::local},
                      RefusalCase{"UnknownApplicationProtocol", false, false, "other/1",
                                  ErrorCode::protocol_mismatch, ErrorCode::protocol_mismatch, 0x178,
                                  ConnectionClose::Origin::local}),
    [](const auto& info) { return std::string(info.param.name); });

// Under pressure the host asks each new client to prove that it receives at its address
// (a Retry) before it keeps any state for it: first packets from a sender that never hears
// the answer (a spoofed address, a flood of unfinished handshakes) take no handshake place.
TEST(PeerHandshake, UnderPressureOnlyAClientThatHearsTheHostGetsAHandshake) {
  rt::Runtime runtime;
  TransportConfig transport;
  transport.retry_from_handshakes = 0;  // every new client is asked
  auto server = bind_endpoint(runtime, key_from(1), {test_alpn}, transport);
  auto silent = bind_endpoint(runtime, key_from(2));
  auto client = bind_endpoint(runtime, key_from(3));
  UdpRelay relay(loopback_of(server));
  relay.drop_to_device(true);  // the silent client never hears the host
  // The dial runs to its end before the second client starts, so the silent client's first packets
  // reach the host ahead of the other's.
  auto silent_dial = run(runtime, silent.connect(server.id(), relay.address(), test_alpn, 1s));
  EXPECT_FALSE(silent_dial);
  // A dropped packet proves that the host did answer. Without this check, the failed dial could
  // also mean that the host was never reached.
  EXPECT_TRUE(relay.wait_dropped(1, 5s)) << "the host did not answer the silent client";

  // The host's first incoming connection is the one of the client that heard its Retry.
  auto pair = run(runtime, connect_pair(server, client, server.id(), test_alpn));
  ASSERT_TRUE(pair.server) << pair.server.error().message;
  ASSERT_TRUE(pair.client) << pair.client.error().message;
  // accept_one takes the next incoming connection. Had the silent client been given one, it would
  // be ahead in the queue and this key would not be key 3's.
  EXPECT_EQ(pair.server->remote_key(), key_from(3).public_key());
  run(runtime, client.close());
  run(runtime, silent.close());
  run(runtime, server.close());
}

}  // namespace
}  // namespace quorvel::peer
