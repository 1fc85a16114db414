/*
 * Drives a real peer endpoint through start, shutdown, drop and relay changes, and checks both the
 * network state the daemon reports and what the endpoint itself holds. Many tests go through
 * start() and stop(), which keep the running server in server_; those that need other options or
 * expect a failure take the start's result directly. The ports of a first start go into the
 * daemon's store, which links one start to the next within a test.
 */
#include <gtest/gtest.h>

#include "agentd/network/network_errors.hpp"
#include "peer_service_fixture.hpp"

namespace agentd::network::service_testing {
namespace {

using quorvel::peer::RelayConfig;
using quorvel::peer::RelayMap;
using NetworkServerTest = PeerServiceTest;

RelayMap relays(std::vector<RelayConfig> list) {
  return RelayMap(std::move(list));
}

// The lock is held across the read, and the returned value is a copy made before it is released,
// so a test can compare it later without the lock.
types::NetworkInfo network_of(Daemon& daemon) {
  std::lock_guard lock(daemon.hub().state_lock());
  return daemon.status_unlocked().network;
}

// A start that failed in the bind: its error, and the state left "starting".
void expect_bind_error(Daemon& daemon, const types::Result<NetworkServer>& started) {
  // Leaves the helper when the start succeeded, since there is no error to read then.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), bind_failed());
  EXPECT_EQ(started.error().message,
            "Could not bind the encrypted endpoint. Check whether another process is using its "
            "saved UDP port.");
  EXPECT_EQ(network_of(daemon).state, "starting");
}

TEST_F(NetworkServerTest, FirstStartSavesItsPortsAndTheNextStartBindsThemAgain) {
  start();
  const auto info = network_of(daemon());
  EXPECT_EQ(info.state, "ready");
  EXPECT_EQ(info.endpoint_id, device_of(key_from(0xA0)));
  EXPECT_EQ(info.detail, std::string(kReadyDetail));
  const auto first = server_->endpoint.bound_sockets();
  ASSERT_FALSE(first.empty());
  for (const auto& socket : first) EXPECT_NE(socket.port(), 0);
  auto saved = daemon().store().network_bind_addrs();
  // The store's answer has two layers: the outer one says whether the read worked, the inner one
  // whether anything was saved.
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(saved->value().size(), first.size());

  stop();
  EXPECT_EQ(network_of(daemon()).state, "stopped");
  start();
  // Comparing the whole list checks the number and order of the sockets as well as their ports.
  EXPECT_EQ(server_->endpoint.bound_sockets(), first);
}

TEST_F(NetworkServerTest, SavedPortHeldByAnotherSocketFailsWithTheBindErrorAndStaysStarting) {
  start();
  const auto port = server_->endpoint.bound_sockets().front().port();
  stop();
  asio::io_context io;
  // The stop above has to free the port first, or this constructor would throw. The holder stays
  // in scope to the end of the test, so the port is still taken when the server tries its saved
  // one.
  asio::ip::udp::socket holder(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
  expect_bind_error(daemon(), start_server());
}

TEST_F(NetworkServerTest, AMonitorThatCannotStartFailsWithTheBindErrorAndSavesNothing) {
  daemon();
  NetworkOptions options;
  // Injects the error through the builder, so the start fails without the process really running
  // out of file handles.
  options.endpoint_ForTest = [](quorvel::peer::Builder& builder) {
    builder.monitor_socket_failure_ForTest(std::make_error_code(std::errc::too_many_files_open));
  };
  expect_bind_error(
      daemon(), await(NetworkServer::start_with_network(daemon_, key_from(0xA0), {},
                                                        RelayUse::enabled, std::move(options))));
  auto saved = daemon().store().network_bind_addrs();
  ASSERT_TRUE(saved);
  // The read itself succeeds and finds nothing, so a failed start leaves no ports behind for the
  // next one to insist on.
  EXPECT_FALSE(*saved);
  // The failed bind let its sockets go: a start with a monitor works at once.
  start();
  EXPECT_EQ(network_of(daemon()).state, "ready");
}

TEST_F(NetworkServerTest, DroppingTheServerAbortsTheAcceptLoopAndLeavesTheStateAlone) {
  start();
  const auto key = key_from(1);
  auto connection = connect_paired(key);
  ASSERT_TRUE(connection);
  // Destroys the server without shutdown(), so the state does not become "stopped" as it does
  // after stop(). TearDown's own stop() then finds server_ empty and returns at once.
  server_.reset();
  // The aborted loop takes its connections with it.
  EXPECT_TRUE(shown_as(key, "offline"));
  EXPECT_EQ(network_of(daemon()).state, "ready");
}

TEST_F(NetworkServerTest, TheEndpointsResolverFallsBackToTheBuiltInDnsClient) {
  start();
  auto resolver = server_->endpoint.resolver();
  // TXT lookups always reach the fallback; an empty name is refused before any question.
  auto answer = await(resolver->lookup_txt(""));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, tessel_network::dns::DnsError::bad_name().message);
}

// Relay URLs in these tests are loopback ports nothing serves: the endpoint contacts the
// relays it is given, and a host name would go to the system's resolver.
tessel_network::PeerNetwork private_relay(std::string url, std::optional<std::string> key = {}) {
  tessel_network::PeerNetwork network;
  network.relay_url = std::move(url);
  network.relay_access_key = std::move(key);
  return network;
}

TEST_F(NetworkServerTest, PrivateRelayAtStartIsTheEndpointsOnlyRelay) {
  auto started = start_server(echo_device_handler(), private_relay("https://127.0.0.1:9/", "k1"));
  ASSERT_TRUE(started) << started.error().message;
  server_.emplace(std::move(*started));
  EXPECT_EQ(server_->endpoint.relay_map(), relays({RelayConfig{"https://127.0.0.1:9/", "k1"}}));
  EXPECT_EQ(server_->relay_url, "https://127.0.0.1:9/");
  // The default set is kept beside the private relay although the endpoint does not use it,
  // because apply_network needs it to go back.
  EXPECT_EQ(server_->default_relays, server_->endpoint.default_relay_map());
}

TEST_F(NetworkServerTest, RelaysDisabledAtStartGetOnlyAPrivateRelayLater) {
  auto started = start_server(echo_device_handler(), {}, RelayUse::disabled);
  ASSERT_TRUE(started);
  server_.emplace(std::move(*started));
  EXPECT_TRUE(server_->endpoint.relay_map().empty());
  EXPECT_TRUE(server_->default_relays.empty());
  await(server_->apply_network(private_relay("https://127.0.0.1:9/")));
  EXPECT_EQ(server_->endpoint.relay_map(),
            relays({RelayConfig{"https://127.0.0.1:9/", std::nullopt}}));
  // Empty settings mean a return to default_relays. That set is empty after a start with relays
  // disabled, so removing the private relay leaves none.
  await(server_->apply_network({}));
  EXPECT_TRUE(server_->endpoint.relay_map().empty());
  EXPECT_EQ(server_->relay_url, std::nullopt);
}

// Relay changes from a starting relay set (defaults A and B, maybe a private relay in
// use) to new settings, applied in place.
struct RelayChange {
  const char* name;
  std::optional<RelayConfig> current_private;
  tessel_network::PeerNetwork next;
  RelayMap expected;
};

// Cases that share a URL matter most. Going from A and B to A as a private relay with "key" must
// drop B and also replace A's entry, and going back must remove that key again. With the same URL
// and a new key, comparing URLs alone would leave "old" in place.
TEST_F(NetworkServerTest, RelayChangesAreAppliedInPlace) {
  const RelayConfig a{"https://127.0.0.1:10/", std::nullopt};
  const RelayConfig b{"https://127.0.0.1:11/", std::nullopt};
  const std::vector<RelayChange> changes = {
      {"defaults to private", std::nullopt, private_relay("https://127.0.0.1:12/"),
       relays({{"https://127.0.0.1:12/", std::nullopt}})},
      {"defaults to a default as private", std::nullopt,
       private_relay("https://127.0.0.1:10/", "key"), relays({{"https://127.0.0.1:10/", "key"}})},
      {"private back to defaults",
       RelayConfig{"https://127.0.0.1:12/", std::nullopt},
       {},
       relays({a, b})},
      {"default used as private back to defaults",
       RelayConfig{"https://127.0.0.1:10/", "key"},
       {},
       relays({a, b})},
      {"private to another private", RelayConfig{"https://127.0.0.1:12/", std::nullopt},
       private_relay("https://127.0.0.1:13/"), relays({{"https://127.0.0.1:13/", std::nullopt}})},
      {"same private with a new key", RelayConfig{"https://127.0.0.1:12/", "old"},
       private_relay("https://127.0.0.1:12/", "new"), relays({{"https://127.0.0.1:12/", "new"}})},
  };
  start();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    // The relay set the endpoint would have after a start with these defaults.
    for (const auto& url : server_->endpoint.relay_map().urls())
      server_->endpoint.remove_relay(url);
    // The server's own record is set by hand to agree with the endpoint's relays. Without this, a
    // case would begin from what the previous one left behind.
    server_->default_relays = relays({a, b});
    server_->relay_url.reset();
    if (change.current_private) {
      server_->endpoint.insert_relay(*change.current_private);
      server_->relay_url = change.current_private->url;
    } else {
      server_->endpoint.insert_relay(a);
      server_->endpoint.insert_relay(b);
    }
    await(server_->apply_network(change.next));
    EXPECT_EQ(server_->endpoint.relay_map(), change.expected);
    // Has no value when the settings name no private relay, so the server must then have forgotten
    // its old URL too.
    const auto expected_url = change.next.relay_url;
    EXPECT_EQ(server_->relay_url, expected_url);
  }
}

TEST_F(NetworkServerTest, RelayChangesLeaveConnectionsOpen) {
  start();
  const auto key = key_from(2);
  pair(key);
  auto connection = connect(client(key));
  ASSERT_TRUE(connection);
  await(server_->apply_network(private_relay("https://127.0.0.1:9/")));
  await(server_->apply_network({}));
  // A full round trip on a new stream shows that the connection still carries data, which the
  // missing close reason alone would not prove.
  EXPECT_TRUE(exchange(*connection, "still here"));
  EXPECT_FALSE(connection->close_reason());
}

}  // namespace
}  // namespace agentd::network::service_testing
