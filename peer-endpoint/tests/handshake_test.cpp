#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "peer_test_support.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Pair {
  Result<Connection> server;
  Result<Connection> client;
};

rt::Task<Pair> connect_pair(Endpoint server, Endpoint client, EndpointId dialled, std::string alpn) {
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

  auto echoed = run(runtime, [](Connection server, Connection client) -> rt::Task<std::string> {
    auto stream = co_await client.open_bi();
    if (!stream) co_return "open failed";
    (void)co_await stream->send.write(std::string_view("hello over quic"));
    (void)stream->send.finish();
    auto accepted = co_await server.accept_bi();
    if (!accepted) co_return "accept failed";
    auto text = co_await accepted->recv.read_to_end(1024);
    if (!text) co_return "read failed";
    (void)co_await accepted->send.write(*text + " and back");
    (void)accepted->send.finish();
    auto reply = co_await stream->recv.read_to_end(1024);
    co_return reply ? *reply : "reply failed";
  }(*pair.server, *pair.client));
  EXPECT_EQ(echoed, "hello over quic and back");
  run(runtime, client.close());
  run(runtime, server.close());
}

}  // namespace
}  // namespace quorvel::peer
