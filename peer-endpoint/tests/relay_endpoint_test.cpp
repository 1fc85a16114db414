// Endpoints on loopback that reach each other only through a real relay.

#include <gtest/gtest.h>

#include <fstream>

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
  // The host accepts while the device dials through the relay: the host's connection first.
  std::pair<Result<Connection>, Result<Connection>> dial_through_relay(Endpoint host,
                                                                       Endpoint device) {
    auto [accepted, dialled] = run(
        runtime_,
        [](Endpoint host, Endpoint device,
           std::string url) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
          // g++ 12 may destroy a braced temporary of a co_await full-expression twice.
          RelayAddress relay{url};
          auto [a, d] =
              co_await (accept_one(host, 10s) && device.connect(host.id(), relay, test_alpn, 10s));
          co_return std::make_tuple(std::move(a), std::move(d));
        }(host, device, relay_url()));
    return {std::move(accepted), std::move(dialled)};
  }
  void close(Endpoint& e) { run(runtime_, e.close()); }

  rt::Runtime runtime_;
};

// `from` sends `size` bytes and finishes; `to` reads them to the end. The bytes read.
rt::Task<Result<std::string>> send_across(Connection from, Connection to, std::string payload) {
  auto opened = co_await from.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  if (auto written = co_await opened->send.write(payload); !written)
    co_return std::unexpected(written.error());
  if (auto finished = opened->send.finish(); !finished) co_return std::unexpected(finished.error());
  auto accepted = co_await to.accept_bi();
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return co_await accepted->recv.read_to_end(payload.size() + 1);
}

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

// One round trip on a fresh stream of `device`'s connection to `host`'s.
rt::Task<Result<std::string>> round_trip(Connection device, Connection host, std::string text) {
  auto there = co_await send_across(device, host, text);
  if (!there) co_return there;
  co_return co_await send_across(host, device, *there + " back");
}

TEST_F(PeerRelayEndpoint, BothEndsRegisterAgainAfterARelayRestartAndTheirConnectionCarriesOn) {
  start_relay();
  auto host = endpoint(1, {relay_config()});
  auto device = endpoint(2, {relay_config()});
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

}  // namespace
}  // namespace quorvel::peer::testing
