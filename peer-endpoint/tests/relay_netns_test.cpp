// Endpoints registered at a real relay, in network namespaces of each case's own: what a
// major change of the host's network does to their relay connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "ostrel/testing/netns.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/sys/testing.hpp"
#include "relay_test_support.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using ostrel::testing::kKernelSettles;
using ostrel::testing::sh;
using quorvel::sys::testing::eventually;

constexpr std::string_view relay_target = "quorvel::peer::relay";

class RelayInNamespace : public RelayFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::in_private_network_namespace())
        << "run through ostrel/testing/run-in-netns";
    sh("ip link set lo up && ip link add vethA type veth peer name vethB && ip link set vethA up "
       "&& ip link set vethB up && ip addr add 192.0.2.10/24 dev vethA");
  }
  // The cases share the namespace: the pair goes with the routes through it.
  void TearDown() override { (void)std::system("ip link del vethA 2>/dev/null"); }

  Endpoint endpoint(std::uint8_t key, TransportConfig transport = {}) {
    Builder builder = test_builder(key_from(key), transport);
    builder.relay_mode(RelayMode::custom(RelayMap({relay_config()})));
    return bind_endpoint(runtime_, builder);
  }

  rt::Runtime runtime_;
};

// One round trip on a fresh stream: `device` sends `text`, `host` sends it back.
rt::Task<Result<std::string>> echo_once(Connection device, Connection host, std::string text) {
  auto opened = co_await device.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  if (auto written = co_await opened->send.write(text); !written)
    co_return std::unexpected(written.error());
  (void)opened->send.finish();
  auto accepted = co_await host.accept_bi();
  if (!accepted) co_return std::unexpected(accepted.error());
  auto there = co_await accepted->recv.read_to_end(text.size() + 1);
  if (!there) co_return there;
  if (auto written = co_await accepted->send.write(*there); !written)
    co_return std::unexpected(written.error());
  (void)accepted->send.finish();
  co_return co_await opened->recv.read_to_end(text.size() + 1);
}

TEST_F(RelayInNamespace, AMajorNetworkChangeRegistersBothEndsAgainAndTheirConnectionCarriesOn) {
  start_relay();
  log::Capture capture({std::string(relay_target), log::Level::info});
  auto registrations = [&] {
    auto messages = capture.messages(relay_target);
    return std::ranges::count(messages, fmt::format("relay {}: registered", relay_url()));
  };
  auto host = endpoint(1);
  auto device = endpoint(2);
  // A dial before the host registers would find nobody there.
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  auto [accepted, dialled] = run(
      runtime_,
      [](Endpoint host, Endpoint device,
         std::string url) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
        RelayAddress relay{url};  // g++ 12: a braced temporary in a co_await may die twice
        auto [a, d] =
            co_await (accept_one(host, 10s) && device.connect(host.id(), relay, test_alpn, 10s));
        co_return std::make_tuple(std::move(a), std::move(d));
      }(host, device, relay_url()));
  ASSERT_TRUE(accepted) << accepted.error().message;
  ASSERT_TRUE(dialled) << dialled.error().message;
  ASSERT_EQ(run(runtime_, echo_once(*dialled, *accepted, "before")), "before");
  ASSERT_EQ(registrations(), 2);

  // A new way out: the relay connections made before it may be dead without a word.
  sh("ip route add default via 192.0.2.1 dev vethA");
  EXPECT_TRUE(eventually([&] { return registrations() == 4; }, kKernelSettles))
      << "each end connects to the relay again at once, not after 45 s of silence";
  EXPECT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  EXPECT_TRUE(run(runtime_, device.wait_relay(relay_url(), RelayLink::connected, 10s)));

  auto after = run(
      runtime_, rt::with_timeout(rt::steady_clock(), 20s, echo_once(*dialled, *accepted, "after")));
  ASSERT_TRUE(after) << "no round trip after the change";
  EXPECT_EQ(*after, "after");
  EXPECT_FALSE(dialled->close_reason());
  EXPECT_FALSE(accepted->close_reason());

  *accepted = {};
  *dialled = {};
  run(runtime_, device.close());
  run(runtime_, host.close());
}

TEST_F(RelayInNamespace, ADirectAddressWithNoRouteToItHandsTheDialToTheRelayAtOnce) {
  start_relay();
  // Only a failed direct attempt can start the relay in time.
  TransportConfig late_relay;
  late_relay.relay_dial_delay = 60s;
  auto host = endpoint(1);
  auto device = endpoint(2, late_relay);
  ASSERT_TRUE(run(runtime_, host.wait_relay(relay_url(), RelayLink::connected, 10s)));
  // The namespace routes 192.0.2.0/24 and loopback, nothing else.
  ASSERT_NE(std::system("ip route get 198.51.100.7 >/dev/null 2>&1"), 0);
  const EndpointAddress address{
      host.id(), {relay_url()}, {SocketAddress(asio::ip::make_address("198.51.100.7"), 4433)}};

  const auto began = std::chrono::steady_clock::now();
  auto [accepted, dialled] = run(
      runtime_,
      [](Endpoint host, Endpoint device,
         EndpointAddress address) -> rt::Task<std::tuple<Result<Connection>, Result<Connection>>> {
        auto [a, d] = co_await (accept_one(host, 30s) && device.connect(address, test_alpn, 30s));
        co_return std::make_tuple(std::move(a), std::move(d));
      }(host, device, address));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(dialled) << dialled.error().message;
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_TRUE(std::holds_alternative<RelayAddress>(dialled->paths().at(0).remote));
  EXPECT_LT(took, 10s) << "the relay waited for the direct attempt's limit";

  *accepted = {};
  *dialled = {};
  run(runtime_, device.close());
  run(runtime_, host.close());
}

}  // namespace
}  // namespace quorvel::peer::testing
