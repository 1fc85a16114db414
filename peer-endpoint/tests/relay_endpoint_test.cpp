// Endpoints on loopback that reach each other only through a real relay.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "quorvel/sys/testing.hpp"
#include "relay_test_support.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class PeerRelayEndpoint : public RelayFixture {
 protected:
  Endpoint endpoint(std::uint8_t key, std::vector<RelayConfig> relays) {
    Builder builder = test_builder(key_from(key));
    builder.relay_mode(RelayMode::custom(RelayMap(std::move(relays))));
    return bind_endpoint(runtime_, builder);
  }
  bool relay_link(Endpoint& e, RelayLink link, std::chrono::milliseconds limit = 10s) {
    return run(runtime_, e.wait_relay(relay_url(), link, limit));
  }
  std::pair<Result<Connection>, Result<Connection>> dial_through_relay(Endpoint host,
                                                                       Endpoint device) {
    return testing::dial_through_relay(runtime_, std::move(host), std::move(device), relay_url());
  }
  void close(Endpoint& e) { run(runtime_, e.close()); }

  rt::Runtime runtime_;
};

std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 251);
  return out;
}

TEST_F(PeerRelayEndpoint, ADeviceGivenOnlyTheRelayUrlConnectsAndStreamsBothWaysOverTheRelayPath) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  EXPECT_EQ(host.current_address().relay_urls, std::vector{relay_url()});

  auto [host_side, device_side] = dial_through_relay(host, device);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  EXPECT_EQ(device_side->remote_key(), host.id());
  EXPECT_EQ(host_side->remote_key(), device.id());

  for (auto* side : {&*host_side, &*device_side}) {
    auto paths = side->paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].remote, TransportAddress(RelayAddress{relay_url()}));
    EXPECT_EQ(side->selected_path(), paths[0].id);
  }

  // Enough bytes each way for many full packets, batches and acknowledgements.
  const auto up = pattern(3 << 20, 'a');
  const auto down = pattern(3 << 20, 'k');
  auto [sent_up, sent_down] = run(
      runtime_,
      [](Connection device, Connection host, std::string up,
         std::string down) -> rt::Task<std::tuple<Result<std::string>, Result<std::string>>> {
        auto [u, d] = co_await (send_across(device, host, up) && send_across(host, device, down));
        co_return std::make_tuple(std::move(u), std::move(d));
      }(*device_side, *host_side, up, down));
  ASSERT_TRUE(sent_up) << sent_up.error().message;
  ASSERT_TRUE(sent_down) << sent_down.error().message;
  EXPECT_TRUE(*sent_up == up) << "the bytes up differ";
  EXPECT_TRUE(*sent_down == down) << "the bytes down differ";
  EXPECT_FALSE(device_side->close_reason());

  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

TEST_F(PeerRelayEndpoint, BothEndsRegisterAgainAfterARelayRestartAndTheirConnectionCarriesOn) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  auto [host_side, device_side] = dial_through_relay(host, device);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  ASSERT_EQ(run(runtime_, round_trip(*device_side, *host_side, "before")), "before back");

  const auto port = relay_->port();
  relay_->kill_now();
  ASSERT_TRUE(relay_link(host, RelayLink::disconnected));
  ASSERT_TRUE(relay_link(device, RelayLink::disconnected));
  EXPECT_TRUE(host.current_address().relay_urls.empty());
  relay_.reset();
  start_relay({}, port);
  auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  ASSERT_TRUE(relay_link(device, RelayLink::connected));
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s);
  EXPECT_EQ(host.current_address().relay_urls, std::vector{relay_url()});

  // The QUIC connection outlived the relay's absence: it was idle for less than its idle
  // timeout, and its packets find both ends registered again.
  auto after = run(runtime_, rt::with_timeout(rt::steady_clock(), 20s,
                                              round_trip(*device_side, *host_side, "after")));
  ASSERT_TRUE(after) << "no round trip after the restart";
  EXPECT_EQ(*after, "after back");
  EXPECT_FALSE(device_side->close_reason());
  EXPECT_EQ(device_side->paths().at(0).remote, TransportAddress(RelayAddress{relay_url()}));

  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

TEST_F(PeerRelayEndpoint, ARemovedRelayIsLeftAtOnceAndNoLongerUsed) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  ASSERT_TRUE(relay_link(device, RelayLink::connected));

  // The host leaves the relay: the relay forgets its key, so a dial through it finds no one.
  ASSERT_TRUE(host.remove_relay(relay_url()));
  EXPECT_TRUE(host.current_address().relay_urls.empty());
  EXPECT_TRUE(host.relay_states().empty());
  RelayAddress relay{relay_url()};
  // The relay says so at the first packet: the dial fails long before its limit.
  auto began = std::chrono::steady_clock::now();
  auto unreached = run(runtime_, device.connect(host.id(), relay, test_alpn, 20s));
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error(), EndpointError::relay_peer_absent());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);

  // The device leaves it too: it no longer even tries.
  ASSERT_TRUE(device.remove_relay(relay_url()));
  auto refused = run(runtime_, device.connect(host.id(), relay, test_alpn, 2s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EndpointError::relay_not_configured());

  // Inserted again, the relay carries connections as before.
  host.insert_relay(relay_config());
  device.insert_relay(relay_config());
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  auto [host_side, device_side] = dial_through_relay(host, device);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

// Runs `task` on `io` from this thread until it completes or `limit` of real time passed;
// nothing else of `io` runs afterwards. False on time-out.
bool run_by_hand(asio::io_context& io, rt::Task<bool> task, std::chrono::milliseconds limit) {
  auto result = std::make_shared<std::optional<bool>>();
  asio::co_spawn(asio::make_strand(io), std::move(task),
                 [result](std::exception_ptr error, bool value) { *result = !error && value; });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*result && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(50ms);
  }
  return result->value_or(false);
}

rt::Task<bool> closed(Endpoint endpoint) {
  co_await endpoint.close();
  co_return true;
}

TEST_F(PeerRelayEndpoint, AReactorDestroyedRightAfterTheCloseFindsNoRelayTaskStillRunning) {
  start_relay();
  auto io = std::make_unique<asio::io_context>();
  {
    Builder builder = test_builder(key_from(1));
    builder.relay_mode(RelayMode::custom(RelayMap({relay_config()})));
    auto endpoint = builder.bind(io->get_executor());
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    auto registered = [&] {
      return run_by_hand(*io, endpoint->wait_relay(relay_url(), RelayLink::connected, 10s), 15s);
    };
    ASSERT_TRUE(registered());
    // A client stopped each way there is: replaced by an entry with a new key, removed, and
    // closed with the endpoint.
    endpoint->insert_relay(relay_config("a-new-key"));
    ASSERT_TRUE(registered());
    endpoint->remove_relay(relay_url());
    endpoint->insert_relay(relay_config());
    ASSERT_TRUE(registered());
    ASSERT_TRUE(run_by_hand(*io, closed(*endpoint), 15s));
  }
  // Not one more turn of the reactor: a task the close left behind would never release what
  // it holds (LeakSanitizer fails the test at its exit), or would run on freed memory here.
  io.reset();
}

rt::Task<ConnectionClose> remove_then_wait(Endpoint host, Connection connection, std::string url) {
  host.remove_relay(url);
  co_return co_await connection.closed();
}

// Reads `recv` to its end while `host` removes the relay of `url` under `connection`.
rt::Task<std::tuple<Result<std::string>, ConnectionClose>> read_while_removing(
    Endpoint host, Connection connection, RecvStream& recv, std::string url) {
  auto [read, ended] =
      co_await (recv.read_to_end(1 << 20) && remove_then_wait(host, connection, url));
  co_return std::make_tuple(std::move(read), std::move(ended));
}

TEST_F(PeerRelayEndpoint, ConnectionsThroughARemovedRelayEndAtOnceAndDirectOnesCarryOn) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  auto [host_side, device_side] = dial_through_relay(host, device);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  auto [host_direct, device_direct] = connect_through(runtime_, host, device, loopback_of(host));
  // A stream the host waits on when the relay goes.
  auto opened = run(runtime_, device_side->open_bi());
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(run(runtime_, opened->send.write("are you there")));
  auto waiting = run(runtime_, host_side->accept_bi());
  ASSERT_TRUE(waiting) << waiting.error().message;

  const ConnectionClose lost{ConnectionClose::Origin::local, ConnectionClose::Kind::transport, 0,
                             EndpointError::relay_connection_lost().message};
  auto began = std::chrono::steady_clock::now();
  auto [read, ended] =
      run(runtime_, read_while_removing(host, *host_side, waiting->recv, relay_url()));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << "not at the idle timeout";
  EXPECT_EQ(ended, lost);
  EXPECT_EQ(host_side->close_reason(), lost);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), EndpointError::connection_closed());
  EXPECT_TRUE(host_side->paths().empty());
  auto reopened = run(runtime_, host_side->open_bi());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), EndpointError::connection_closed());

  EXPECT_FALSE(host_direct.close_reason()) << "the direct connection has nothing to do with it";
  auto direct = run(runtime_, send_across(device_direct, host_direct, "direct"));
  EXPECT_EQ(direct, "direct");

  *opened = {};
  *waiting = {};
  host_direct = {};
  device_direct = {};
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

rt::Task<std::optional<Incoming>> leave_on_arrival(Endpoint host, Endpoint device,
                                                   std::string url) {
  auto incoming = co_await host.accept();
  device.remove_relay(url);
  co_return incoming;
}

// `device` dials `host` through the relay of `url` and leaves the relay as soon as `host`
// has the incoming connection, which it does not accept.
rt::Task<std::tuple<Result<Connection>, std::optional<Incoming>>> dial_while_leaving(
    Endpoint host, Endpoint device, std::string url) {
  RelayAddress relay{url};
  auto [dialled, incoming] = co_await (device.connect(host.id(), relay, test_alpn, 20s) &&
                                       leave_on_arrival(host, device, url));
  co_return std::make_tuple(std::move(dialled), std::move(incoming));
}

TEST_F(PeerRelayEndpoint, ARemovedRelayFailsTheHandshakeUnderWayAndDropsItsWaitingIncoming) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  auto began = std::chrono::steady_clock::now();
  auto [dialled, incoming] = run(runtime_, dial_while_leaving(host, device, relay_url()));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), EndpointError::relay_connection_lost());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "not at the dial's limit";

  ASSERT_TRUE(incoming);
  host.remove_relay(relay_url());
  auto accepting = incoming->accept();
  ASSERT_FALSE(accepting);
  EXPECT_EQ(accepting.error(), EndpointError::connection_closed());
  close(device);
  close(host);
}

TEST_F(PeerRelayEndpoint, DialingThroughARelayTheEndpointDoesNotHaveFailsAtOnce) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {});
  RelayAddress relay{relay_url()};
  auto dialled = run(runtime_, device.connect(host.id(), relay, test_alpn, 10s));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), EndpointError::relay_not_configured());
  close(device);
  close(host);
}

TEST_F(PeerRelayEndpoint, ARelayRefusingTheAccessKeyFailsTheDialWithThatError) {
  const std::string key_file = (folder_ / "relay-keys").string();
  { std::ofstream(key_file) << "right-key-1\n"; }
  start_relay({"--access-key-file", key_file});
  auto host = endpoint(1, {relay_config("right-key-1")});
  auto device = endpoint(2, {relay_config("wrong-key-2")});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  RelayAddress relay{relay_url()};
  auto dialled = run(runtime_, device.connect(host.id(), relay, test_alpn, 3s));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), EndpointError::relay_unauthorized());
  auto states = device.relay_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].connected);
  EXPECT_EQ(states[0].last_error, EndpointError::relay_unauthorized());
  EXPECT_TRUE(device.current_address().relay_urls.empty())
      << "a relay that refused us is no address of ours";
  close(device);
  close(host);
}

// `device` dials `host` through the relay of `url` while `meanwhile` runs, once the dial
// waits for the device's registration at the relay.
rt::Task<Result<Connection>> dial_while(
    Endpoint host, Endpoint device, std::string url,
    std::function<rt::Task<>(Endpoint host, Endpoint device)> meanwhile) {
  RelayAddress relay{url};
  auto later = [](Endpoint host, Endpoint device,
                  std::function<rt::Task<>(Endpoint, Endpoint)> meanwhile) -> rt::Task<> {
    const bool waiting = co_await quorvel::sys::testing::eventually_async(
        [&] { return device.dials_awaiting_registration_ForTest() > 0; }, 10s);
    EXPECT_TRUE(waiting) << "the dial never waited for its registration";
    co_await meanwhile(host, device);
  };
  // g++ 12 frees the parts of a braced value made around a co_await twice: name it first.
  auto dialled = co_await (device.connect(host.id(), relay, test_alpn, 20s) &&
                           later(host, device, std::move(meanwhile)));
  co_return dialled;
}

TEST_F(PeerRelayEndpoint, ADialWaitingForItsRegistrationEndsWhenTheRelayEntryChanges) {
  const std::string key_file = (folder_ / "relay-keys").string();
  { std::ofstream(key_file) << "right-key-1\nright-key-2\n"; }
  start_relay({"--access-key-file", key_file});
  const auto url = relay_url();
  const auto right = relay_config("right-key-1");
  // A stopped relay takes TCP connections (the kernel does) and answers nothing: a dial
  // waits for a registration that is not refused, only late. Each case changes the entry
  // first, then lets the relay go on.
  const pid_t relay = relay_->pid();
  const auto resume = [relay] { ::kill(relay, SIGCONT); };
  std::optional<Result<Connection>> accepted;
  struct Case {
    const char* name;
    std::function<rt::Task<>(Endpoint host, Endpoint device)> meanwhile;
    std::optional<EndpointError> error;  // nothing: the dial succeeds
  };
  const Case cases[] = {
      {"the relay is removed",
       [url, resume](Endpoint, Endpoint device) -> rt::Task<> {
         device.remove_relay(url);
         resume();
         co_return;
       },
       EndpointError::relay_connection_lost()},
      {"the endpoint closes",
       [resume](Endpoint, Endpoint device) -> rt::Task<> {
         co_await device.close();
         resume();
       },
       EndpointError::endpoint_closed()},
      {"the entry is replaced by one the relay accepts",
       [this, resume, &accepted](Endpoint host, Endpoint device) -> rt::Task<> {
         device.insert_relay(relay_config("right-key-2"));
         resume();
         // Kept open: the dialler may confirm its handshake a little after the host.
         accepted = co_await accept_one(host, 10s);
         EXPECT_TRUE(*accepted) << accepted->error().message;
       },
       std::nullopt},
  };
  auto host = endpoint(1, {right});
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  std::uint8_t key = 2;
  for (const auto& c : cases) {
    ASSERT_EQ(::kill(relay, SIGSTOP), 0);
    auto device = endpoint(key++, {right});
    auto began = std::chrono::steady_clock::now();
    auto dialled = run(runtime_, dial_while(host, device, url, c.meanwhile));
    resume();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << c.name << ": not at the limit";
    if (c.error) {
      ASSERT_FALSE(dialled) << c.name;
      EXPECT_EQ(dialled.error(), *c.error) << c.name << ": " << dialled.error().message;
    } else {
      EXPECT_TRUE(dialled) << c.name << ": " << dialled.error().message;
    }
    // Let go before the close.
    dialled = std::unexpected(EndpointError::connection_closed());
    accepted.reset();
    close(device);
    // The host's own connection to the relay may have been given up meanwhile.
    ASSERT_TRUE(relay_link(host, RelayLink::connected));
  }
  close(host);
}

}  // namespace
}  // namespace quorvel::peer::testing
