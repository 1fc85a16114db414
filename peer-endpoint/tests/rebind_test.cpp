// Connections across rebinds of the endpoint's sockets: forced by the owner or after the
// kernel destroyed a socket (ss -K), on either side of a live connection.

#include <gtest/gtest.h>

#include <cstdlib>

#include "peer_test_support.hpp"
#include "quorvel/rt/timeout.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// One stream there and back on the connection; the echoed text, or empty.
rt::Task<std::string> round_trip(Connection client, Connection server, std::string text) {
  auto opened = co_await rt::with_timeout(rt::steady_clock(), 10s, client.open_bi());
  if (!opened || !*opened) co_return "";
  auto& stream = **opened;
  (void)co_await stream.send.write(text);
  (void)stream.send.finish();
  auto accepted = co_await rt::with_timeout(rt::steady_clock(), 10s, server.accept_bi());
  if (!accepted || !*accepted) co_return "";
  // Every wait has a limit, so a connection that did not survive the rebind fails its case
  // within seconds instead of running into the idle timeout once per round trip.
  auto received =
      co_await rt::with_timeout(rt::steady_clock(), 10s, (*accepted)->recv.read_to_end(1024));
  if (!received || !*received) co_return "";
  (void)co_await (*accepted)->send.write(**received);
  (void)(*accepted)->send.finish();
  auto reply = co_await rt::with_timeout(rt::steady_clock(), 10s, stream.recv.read_to_end(1024));
  if (!reply || !*reply) co_return "";
  co_return **reply;
}

std::uint16_t v4_port(const Endpoint& endpoint) {
  return loopback_of(endpoint).port();
}

void kill_v4_socket(const Endpoint& endpoint) {
  std::string command =
      "ss -K -4 -u -n -a 'sport = :" + std::to_string(v4_port(endpoint)) + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Disruption {
  std::string name;
  void (*apply)(ConnectedPair& pair);
};

TEST(PeerRebinding, ALiveConnectionCarriesOnAcrossEachKindOfRebind) {
  const Disruption cases[] = {
      {"the server forces a rebind",
       [](ConnectedPair& pair) { ASSERT_TRUE(pair.server.rebind_sockets()); }},
      {"the client forces a rebind",
       [](ConnectedPair& pair) { ASSERT_TRUE(pair.client.rebind_sockets()); }},
      {"the server's socket is killed", [](ConnectedPair& pair) { kill_v4_socket(pair.server); }},
      {"the client's socket is killed", [](ConnectedPair& pair) { kill_v4_socket(pair.client); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectedPair pair;
    auto server_bound = pair.server.bound_sockets();
    auto client_bound = pair.client.bound_sockets();
    ASSERT_EQ(
        run(pair.runtime, round_trip(pair.client_connection, pair.server_connection, "before")),
        "before");
    c.apply(pair);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(
          run(pair.runtime, round_trip(pair.client_connection, pair.server_connection, "after")),
          "after");
    }
    EXPECT_EQ(pair.server.bound_sockets(), server_bound);
    EXPECT_EQ(pair.client.bound_sockets(), client_bound);
    // The server is still reachable on its port by a new connection.
    auto fresh = bind_endpoint(pair.runtime, key_from(3));
    auto dialled = run(pair.runtime, [](Endpoint server, Endpoint fresh) -> rt::Task<bool> {
      using namespace asio::experimental::awaitable_operators;
      auto [accepted, connected] = co_await (
          accept_one(server) && fresh.connect(server.id(), loopback_of(server), test_alpn, 5s));
      co_return accepted.has_value() && connected.has_value();
    }(pair.server, fresh));
    EXPECT_TRUE(dialled);
    run(pair.runtime, fresh.close());
  }
}

TEST(PeerRebinding, AClosedEndpointRefusesToRebind) {
  rt::Runtime runtime;
  auto endpoint = bind_endpoint(runtime, key_from(4));
  run(runtime, endpoint.close());
  auto rebound = endpoint.rebind_sockets();
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error(), EndpointError::endpoint_closed());
}

}  // namespace
}  // namespace quorvel::peer
