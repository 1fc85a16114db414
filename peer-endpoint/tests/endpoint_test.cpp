/*
 * Binds real UDP sockets on the host and checks what an endpoint then reports: its ports, key,
 * relay map and direct addresses. Each test that binds owns an rt::Runtime, passes it to the bind
 * and waits for coroutines such as close() through run(). Ports used for a second bind are read
 * back from bound_sockets() of an earlier endpoint, and that endpoint has to finish closing before
 * its port can be taken again. The check of the builder's own address rules needs no runtime,
 * since it stops before any bind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "peer_test_support.hpp"
#include "veyra/interfaces/state.hpp"

namespace quorvel::peer {
namespace {

using namespace testing;

// What the metadata store accepts as saved bind addresses: 0.0.0.0 with a real port,
// optionally followed by [::] with a real port.
bool in_store_shape(const std::vector<SocketAddress>& sockets) {
  // The size test comes first because the next line reads sockets[0].
  if (sockets.empty() || sockets.size() > 2) return false;
  if (sockets[0].to_string().rfind("0.0.0.0:", 0) != 0 || sockets[0].port() == 0) return false;
  if (sockets.size() == 2 &&
      (sockets[1].to_string().rfind("[::]:", 0) != 0 || sockets[1].port() == 0))
    return false;
  return true;
}

TEST(PeerEndpointBind, BoundSocketsAreTheWildcardAddressesWithTheirRealPortsAndCanBeBoundAgain) {
  rt::Runtime runtime;
  std::vector<SocketAddress> saved;
  {
    auto endpoint = bind_endpoint(runtime, key_from(1));
    saved = endpoint.bound_sockets();
    EXPECT_TRUE(in_store_shape(saved)) << saved[0].to_string();
    // The close has to finish before the second bind, because a port that is still held makes a
    // bind fail, as the third bind below shows.
    run(runtime, endpoint.close());
  }
  // A later start binds the saved addresses and gets the same ports.
  auto builder = Builder::empty().default_preset().secret_key(key_from(1)).alpns({test_alpn});
  // Each address is turned into text and parsed back, so the round trip through the text form is
  // tested together with the rebinding.
  for (const auto& address : saved) {
    auto parsed = SocketAddress::parse(address.to_string());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(builder.bind_address(*parsed));
  }
  auto again = builder.bind(runtime.executor());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->bound_sockets(), saved);

  // While that endpoint holds the ports, a third cannot bind them.
  auto third = builder.bind(runtime.executor());
  // The same builder has just bound successfully, so the ports now held by `again` are the only
  // thing that changed between the two binds.
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), EndpointError::bind_failed());
  run(runtime, again->close());
}

TEST(PeerEndpointBind, TheBuilderRefusesUnusableBindAddresses) {
  struct Case {
    const char* first;
    const char* second;  // nullptr: only the first is given
    bool second_accepted;
  };
  const Case cases[] = {
      {"0.0.0.0:4000", "[::]:4000", true},       {"0.0.0.0:4000", "0.0.0.0:4001", false},
      {"[::]:4000", "[::]:4001", false},         {"0.0.0.0:4000", "239.1.2.3:4000", false},
      {"0.0.0.0:4000", "[ff02::1]:4000", false},
  };
  for (const auto& c : cases) {
    // A builder remembers the addresses it accepted, so each case starts from a new one.
    auto builder = Builder::empty();
    ASSERT_TRUE(builder.bind_address(*SocketAddress::parse(c.first))) << c.first;
    auto second = builder.bind_address(*SocketAddress::parse(c.second));
    EXPECT_EQ(second.has_value(), c.second_accepted) << c.first << " then " << c.second;
    if (!second) {
      EXPECT_EQ(second.error(), EndpointError::invalid_bind_address());
    }
  }
}

TEST(PeerEndpointBind, FailsWhenTheNetworkMonitorCannotStartAndReleasesItsSockets) {
  rt::Runtime runtime;
  auto first = bind_endpoint(runtime, key_from(3));
  // The first endpoint serves only to find a port that is free on this host; closing it makes the
  // port available for the binds below.
  const auto port = first.bound_sockets().front().port();
  run(runtime, first.close());
  const SocketAddress address(asio::ip::address_v4::any(), port);

  auto failing = test_builder(key_from(3));
  ASSERT_TRUE(failing.bind_address(address));
  // The injected error takes the place of the monitor's socket, so the bind gets as far as holding
  // its UDP port before it fails.
  failing.monitor_socket_failure_ForTest(std::make_error_code(std::errc::too_many_files_open));
  auto failed = failing.bind(runtime.executor());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), EndpointError::network_monitor_failed());
  EXPECT_EQ(failed.error().message, "Could not start the endpoint's network monitor.");

  // The failed bind let its socket go: the port can be bound again at once.
  auto builder = test_builder(key_from(3));
  // This is a new builder, without the injected monitor failure, asking for the very port the
  // failed bind had taken. A socket left open by that bind would make this one fail.
  ASSERT_TRUE(builder.bind_address(address));
  auto again = bind_endpoint(runtime, builder);
  EXPECT_EQ(again.bound_sockets().front().port(), port);
  run(runtime, again.close());
}

TEST(PeerEndpointRandom, AFixedSourceGivesAKeylessEndpointItsKeyAndConnectionsStillForm) {
  rt::Runtime runtime;
  rt::SeededRandom server_random(11);
  rt::SeededRandom client_random(12);
  auto keyless = Builder::empty();
  // No secret_key is set, so the key has to be drawn from the given source during the bind.
  keyless.default_preset().alpns({test_alpn}).random(server_random);
  auto server = bind_endpoint(runtime, keyless);
  rt::SeededRandom same(11);
  // A new generator with seed 11 repeats the sequence from its start. The ids are therefore equal
  // only if the endpoint draws its key before it takes anything else from its source; an earlier
  // draw added to the bind would break this line.
  EXPECT_EQ(server.id(), SecretKey::generate(same).public_key());

  // Connection identifiers, reset tokens and the QUIC core's own draws come from the
  // fixed sources too; a handshake over them works as over the kernel's.
  auto client = bind_endpoint(runtime, test_builder(key_from(2)).random(client_random));
  auto [accepted, dialled] = connect_through(runtime, server, client, loopback_of(server));
  EXPECT_EQ(dialled.remote_key(), server.id());
  EXPECT_EQ(accepted.remote_key(), client.id());
  // The connection handles are let go before the endpoints close.
  accepted = {};
  dialled = {};
  run(runtime, client.close());
  run(runtime, server.close());
}

TEST(PeerEndpointRelays, TheDefaultPresetHasNoRelaysAndTheRunningMapChangesInPlace) {
  rt::Runtime runtime;
  auto endpoint = bind_endpoint(runtime, key_from(1));
  EXPECT_TRUE(endpoint.default_relay_map().empty());
  EXPECT_TRUE(endpoint.relay_map().empty());
  EXPECT_FALSE(endpoint.current_address().relay_url());

  // The return value is the relay that was replaced, so it is empty for a URL the map did not have
  // yet.
  EXPECT_FALSE(endpoint.insert_relay({"https://relay-b.example/", "key-1"}));
  EXPECT_FALSE(endpoint.insert_relay({"https://relay-a.example/", std::nullopt}));
  // The same URL again replaces the relay (a new access key takes effect).
  auto replaced = endpoint.insert_relay({"https://relay-b.example/", "key-2"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->auth_token, "key-1");
  auto map = endpoint.relay_map();
  // The URLs come out sorted, not in the order of insertion: relay-b went in first but is second
  // here. That is why relays()[1] below is relay-b.
  EXPECT_EQ(map.urls(),
            (std::vector<std::string>{"https://relay-a.example/", "https://relay-b.example/"}));
  EXPECT_TRUE(map.contains("https://relay-b.example/"));
  EXPECT_EQ(map.relays()[1].auth_token, "key-2");
  // The endpoint has no resolver for these names, so it reaches neither relay: its address
  // names a relay only while it is registered there.
  EXPECT_FALSE(endpoint.current_address().relay_url());
  auto states = endpoint.relay_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].url, "https://relay-a.example/");
  EXPECT_FALSE(states[0].connected);

  // The result tells whether something was removed, so the same call gives false the second time
  // and leaves the map as it was.
  EXPECT_TRUE(endpoint.remove_relay("https://relay-a.example/"));
  EXPECT_FALSE(endpoint.remove_relay("https://relay-a.example/"));
  EXPECT_EQ(endpoint.relay_map().urls(), (std::vector<std::string>{"https://relay-b.example/"}));
  run(runtime, endpoint.close());
}

TEST(PeerEndpointRelays, ACustomMapIsUsedAndDisabledRelaysLeaveTheEndpointWithout) {
  rt::Runtime runtime;
  RelayMap custom(std::vector<RelayConfig>{{"https://private.example/", "secret"}});
  auto with_custom = Builder::empty()
                         .default_preset()
                         .relay_mode(RelayMode::custom(custom))
                         .bind(runtime.executor());
  ASSERT_TRUE(with_custom);
  EXPECT_EQ(with_custom->relay_map(), custom);
  auto disabled =
      Builder::empty().default_preset().relay_mode(RelayMode::disabled()).bind(runtime.executor());
  ASSERT_TRUE(disabled);
  EXPECT_TRUE(disabled->relay_map().empty());
  run(runtime, with_custom->close());
  run(runtime, disabled->close());
}

TEST(PeerEndpointAddress,
     TheCurrentAddressNamesTheKeyAndListsDirectAddressesInReachOrderAtTheBoundPorts) {
  rt::Runtime runtime;
  auto endpoint = bind_endpoint(runtime, key_from(5));
  auto address = endpoint.current_address();
  EXPECT_EQ(address.id, key_from(5).public_key());
  EXPECT_EQ(endpoint.id().to_text().size(), 64u);
  // Those a device most likely reaches first, as the host's network gives them, each once.
  std::vector<asio::ip::address> ips;
  // Only the IP addresses are compared with the host's list; the ports are checked separately
  // below.
  for (const auto& direct : address.direct_addresses) ips.push_back(direct.address());
  std::vector<asio::ip::address> expected;
  // The host's state is read afresh and repeats are dropped while the order of first appearance
  // stays, because the comparison that follows is sensitive to order. The host's addresses must
  // not change between the two readings.
  for (const auto& ip : veyra::interfaces::direct_addresses(veyra::interfaces::State::build())) {
    if (std::ranges::find(expected, ip) == expected.end()) expected.push_back(ip);
  }
  EXPECT_EQ(ips, expected);
  for (const auto& direct : address.direct_addresses) {
    EXPECT_FALSE(direct.address().is_loopback()) << direct.to_string();
    // This stays false when no socket of the address's family is bound, so an IPv6 direct address
    // on an endpoint with only an IPv4 socket fails too.
    bool port_matches = false;
    for (const auto& bound : endpoint.bound_sockets()) {
      if (bound.family() == direct.family()) port_matches = bound.port() == direct.port();
    }
    EXPECT_TRUE(port_matches) << direct.to_string();
  }
  run(runtime, endpoint.close());
}

}  // namespace
}  // namespace quorvel::peer
