// Dials that name both direct addresses and a relay: which path wins, and when the relay
// is tried.

#include <gtest/gtest.h>

#include <fstream>

#include "quorvel/log/capture.hpp"
#include "relay_test_support.hpp"
#include "relay_transport.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Fixture for dials between two endpoints on one runtime. A test gives each endpoint its own relay
// list and, if needed, its own transport settings, then dials either with race(), which accepts on
// the host at the same time, or with timed_dial(), which has no accepting side and suits dials
// that must fail.
class PeerRelayRace : public RelayFixture {
 protected:
  // An empty `relays` gives an endpoint with an identity but no relay entry; the tests use that
  // both for a peer the relay never hears of and for a dialer that lacks the named relay.
  Endpoint endpoint(std::uint8_t key, std::vector<RelayConfig> relays,
                    TransportConfig transport = {}) {
    Builder builder = test_builder(key_from(key), transport);
    builder.relay_mode(RelayMode::custom(RelayMap(std::move(relays))));
    return bind_endpoint(runtime_, builder);
  }
  void close(Endpoint& e) { run(runtime_, e.close()); }
  // `device`'s dial of `address` within `limit`, and how long it took.
  std::pair<Result<Connection>, std::chrono::steady_clock::duration> timed_dial(
      Endpoint& device, const EndpointAddress& address, std::chrono::milliseconds limit) {
    const auto began = std::chrono::steady_clock::now();
    auto dialled = run(runtime_, device.connect(address, test_alpn, limit));
    return {std::move(dialled), std::chrono::steady_clock::now() - began};
  }
  rt::Runtime runtime_;
};

// Accepts connections until one completes its handshake; the direct ones are refused
// when `refuse_direct` says so.
rt::Task<Result<Connection>> accept_first(Endpoint host, bool refuse_direct) {
  // The loop has no time limit of its own: it returns only with a completed handshake or because
  // the endpoint closed, so it suits dials that are expected to succeed.
  for (;;) {
    auto incoming = co_await host.accept();
    if (!incoming) co_return std::unexpected(EndpointError::endpoint_closed());
    if (refuse_direct && !detail::RelayTransport::is_stand_in(incoming->remote_address())) {
      incoming->refuse();
      continue;
    }
    auto connecting = incoming->accept();
    if (!connecting) continue;
    // Attempts are handled one at a time, each for up to 10s. A failed handshake leads back to
    // accept(), because the host may see an attempt the dialer gave up after its other path won.
    auto done = co_await connecting->handshake(10s);
    if (done) co_return done;
  }
}

std::tuple<Result<Connection>, Result<Connection>> race(rt::Runtime& runtime, Endpoint host,
                                                        Endpoint device, EndpointAddress address,
                                                        bool refuse_direct = false) {
  // The coroutine takes all it uses as parameters, not captures, so the values live in its own
  // frame and not in the temporary closure. The host's result comes first in the tuple, as the
  // callers' bindings expect.
  return run(
      runtime,
      [](Endpoint host, Endpoint device, EndpointAddress address,
         bool refuse_direct) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
        auto [a, d] =
            co_await (accept_first(host, refuse_direct) && device.connect(address, test_alpn, 10s));
        co_return std::make_tuple(std::move(a), std::move(d));
      }(host, device, std::move(address), refuse_direct));
}

// Needs a connection that still has a path: at(0) throws on an empty list, and a connection that
// has ended may have none.
bool over_relay(const Connection& c) {
  return std::holds_alternative<RelayAddress>(c.paths().at(0).remote);
}

TEST_F(PeerRelayRace, DirectAddressesThatDropEverythingLeaveTheRaceToTheRelay) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  // The host must be registered before the dial, or the relay could answer that it does not know
  // the peer and the dial would fail for that reason.
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  // A socket that takes every datagram and answers none.
  asio::io_context io;
  // The socket has to stay open for the whole dial: datagrams to a closed loopback port are
  // answered by the kernel with an ICMP error, which is no longer silence. Port 0 lets the kernel
  // choose a free one.
  asio::ip::udp::socket black_hole(io,
                                   asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EndpointAddress address{host.id(), {relay_url()}, {SocketAddress(black_hole.local_endpoint())}};

  auto [host_side, device_side] = race(runtime_, host, device, address);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  EXPECT_TRUE(over_relay(*device_side));
  EXPECT_TRUE(over_relay(*host_side));
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

TEST_F(PeerRelayRace, WithBothPathsWorkingTheDirectOneWins) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  // The address names both ways to a host that is already registered, so the direct path does not
  // win merely because the relay cannot reach the host.
  EndpointAddress address{host.id(), {relay_url()}, {loopback_of(host)}};

  auto [host_side, device_side] = race(runtime_, host, device, address);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  // The device must see exactly the address it dialled. The host sees the device's own source
  // address, so there only the kind of path is checked.
  EXPECT_EQ(device_side->paths().at(0).remote, TransportAddress(loopback_of(host)));
  EXPECT_FALSE(over_relay(*host_side));
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

TEST_F(PeerRelayRace, AFailedDirectAttemptStartsTheRelayWithoutWaitingForTheDelay) {
  start_relay();
  TransportConfig slow_relay;
  // 60s is beyond both the dial's 10s limit and the 10s bound checked below, so a relay connection
  // within that time can only have been started by the failure of the direct attempt.
  slow_relay.relay_dial_delay = 60s;
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()}, slow_relay);
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  EndpointAddress address{host.id(), {relay_url()}, {loopback_of(host)}};

  auto began = std::chrono::steady_clock::now();
  auto [host_side, device_side] = race(runtime_, host, device, address, /*refuse_direct=*/true);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  EXPECT_TRUE(over_relay(*device_side));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

TEST_F(PeerRelayRace, ARefusalThroughTheRelayEndsTheDialAtOnceWithItsOwnError) {
  const std::string key_file = (folder_ / "relay-keys").string();
  { std::ofstream(key_file) << "right-key-1\n"; }
  // The stream that wrote the key was a temporary, closed at the end of its statement, so the key
  // is in the file before the relay starts and reads it.
  start_relay({"--access-key-file", key_file});
  // Far above what a refusal takes even on a loaded machine, far below the dial's limit.
  constexpr auto dial_limit = 30s;
  constexpr auto at_once = 10s;
  asio::io_context io;
  asio::ip::udp::socket black_hole(io,
                                   asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const SocketAddress silent(black_hole.local_endpoint());
  auto host = endpoint(1, {relay_config("right-key-1")});
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  // This endpoint has a valid id to dial but no relay entry, so it never registers with the relay.
  auto absent = endpoint(3, {});
  struct Case {
    const char* name;
    std::optional<std::string> device_key;
    EndpointId dialled;
    std::vector<SocketAddress> direct;  // each answers nothing
    EndpointError error;
  };
  // The first three cases fail on the device's own access, with and without a silent direct
  // address beside the relay. The last uses the right key, so that the device gets past that check
  // and the answer is about the dialled peer.
  const Case cases[] = {
      {"no access key", std::nullopt, host.id(), {silent}, EndpointError::relay_unauthorized()},
      {"a wrong access key",
       "wrong-key-2",
       host.id(),
       {silent},
       EndpointError::relay_unauthorized()},
      {"a wrong access key, the relay alone",
       "wrong-key-2",
       host.id(),
       {},
       EndpointError::relay_unauthorized()},
      {"a host the relay does not know",
       "right-key-1",
       absent.id(),
       {silent},
       EndpointError::relay_peer_absent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The devices share key 2 and differ in their access key, so each is closed at the end of its
    // round before the next one takes over the identity.
    auto device = endpoint(2, {relay_config(c.device_key)});
    const EndpointAddress address{c.dialled, {relay_url()}, c.direct};
    const auto [dialled, took] = timed_dial(device, address, dial_limit);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), c.error) << dialled.error().message;
    EXPECT_LT(took, at_once) << "the dial waited out its limit";
    close(device);
  }
  close(absent);
  close(host);
}

// A full relay and a relay port nothing listens on are definite answers too: the dial ends
// at once, and the log says which it was.
TEST_F(PeerRelayRace, AFullRelayOrAPortNothingListensOnEndsTheDialAtOnceNamingTheCause) {
  start_relay({"--max-clients", "1"});
  constexpr auto dial_limit = 30s;
  constexpr auto at_once = 10s;
  auto host = endpoint(1, {relay_config()});
  // The host takes the only place the relay has. Without this wait the device could get it first
  // and would not be refused.
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  asio::io_context io;
  // The kernel picks a free port for the acceptor, which closes as the lambda returns, so that a
  // later connect to the port finds no listener.
  const auto closed_port = [&] {
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
    return acceptor.local_endpoint().port();
  }();
  struct Case {
    const char* name;
    std::string url;
    EndpointError error;
    const char* cause;
  };
  const Case cases[] = {
      {"a full relay", relay_url(), EndpointError::relay_refused(), "the relay is full"},
      {"a port nothing listens on", fmt::format("https://127.0.0.1:{}/", closed_port),
       EndpointError::relay_unreachable(), "nothing listens at the relay's address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round and before the device, so it holds the lines of this dial and a
    // cause logged in an earlier case cannot satisfy the check.
    log::Capture logs;
    auto device = endpoint(2, {RelayConfig{c.url, std::nullopt, certificates_.ca_file.string()}});
    // No direct address is given, so the relay's answer alone decides how the dial ends.
    const auto [dialled, took] = timed_dial(device, {host.id(), {c.url}, {}}, dial_limit);
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), c.error) << dialled.error().message;
    EXPECT_LT(took, at_once) << "the dial waited out its limit";
    bool named = false;
    for (const auto& line : logs.messages("quorvel::peer::relay")) {
      named = named || line.find(c.cause) != std::string::npos;
    }
    EXPECT_TRUE(named) << "no log line says " << c.cause;
    close(device);
  }
  close(host);
}

TEST_F(PeerRelayRace, ARelayTheDialerDoesNotHaveIsPassedOver) {
  auto host = endpoint(1, {});
  auto device = endpoint(2, {});
  // Neither endpoint has a relay entry and this test starts no relay, so with no direct address
  // the dial has nothing left to try.
  EndpointAddress only_relay{host.id(), {"https://127.0.0.1:9/"}, {}};
  auto dialled = run(runtime_, device.connect(only_relay, test_alpn, 5s));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), EndpointError::relay_not_configured());

  // The same unknown relay beside a working direct address must not fail the dial.
  EndpointAddress direct_too{host.id(), {"https://127.0.0.1:9/"}, {loopback_of(host)}};
  auto [host_side, device_side] = race(runtime_, host, device, direct_too);
  ASSERT_TRUE(device_side) << device_side.error().message;
  EXPECT_FALSE(over_relay(*device_side));
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

}  // namespace
}  // namespace quorvel::peer::testing
