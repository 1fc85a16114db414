// Strangers at the endpoint: connections of keys that are not paired, and handshakes left
// unfinished, never keep a paired device out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentd/network/admission.hpp"
#include "agentd/network/notices.hpp"
#include "peer_service_fixture.hpp"
#include "quorvel/log/capture.hpp"
#include "udp_relay.hpp"

namespace agentd::network::service_testing {
namespace {

class AdmissionTest : public PeerServiceTest {
 protected:
  // The strangers' connections go before the runtime their host side runs on.
  void TearDown() override {
    strangers_.clear();
    PeerServiceTest::TearDown();
  }

  // A client endpoint of `key` whose socket is bound to the loopback address `host_byte`
  // (127.0.0.host_byte): each such client is another source address to the host.
  Endpoint& client_at(const SecretKey& key, std::uint8_t host_byte) {
    auto builder = quorvel::peer::Builder::empty();
    builder.default_preset().secret_key(key).alpns({kProtocol});
    EXPECT_TRUE(builder.bind_address(
        quorvel::peer::SocketAddress(asio::ip::address_v4({127, 0, 0, host_byte}), 0)));
    auto bound = builder.bind(runtime_->executor());
    EXPECT_TRUE(bound);
    clients_.push_back(std::move(*bound));
    return clients_.back();
  }

  // Dials as a stranger would, keeping whatever connection the host let through.
  void connect_stranger(Endpoint& from) {
    if (auto connection = connect(from)) strangers_.push_back(std::move(*connection));
  }

  // The paired device reaches the host and is served at once (from 127.0.0.host_byte).
  void expect_paired_device_served(const SecretKey& key, std::uint8_t host_byte = 1) {
    pair(key);
    auto phone = connect(client_at(key, host_byte));
    ASSERT_TRUE(phone) << phone.error().message;
    auto answer = exchange(*phone, "ping");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "served " + device_of(key));
  }

  std::vector<Connection> strangers_;
};

struct StrangerCase {
  const char* name;
  int connections;
  int keys;       // the strangers' keys, used in turn
  int addresses;  // the loopback addresses they come from, in turn
};

class StrangersAtTheEndpoint : public AdmissionTest,
                               public ::testing::WithParamInterface<StrangerCase> {};

TEST_P(StrangersAtTheEndpoint, NeverKeepAPairedDeviceOut) {
  const auto& c = GetParam();
  start();
  std::vector<Endpoint*> from;
  for (int i = 0; i < c.keys; ++i) {
    from.push_back(&client_at(key_from(static_cast<std::uint8_t>(100 + i)),
                              static_cast<std::uint8_t>(2 + i % c.addresses)));
  }
  for (int i = 0; i < c.connections; ++i) connect_stranger(*from[i % c.keys]);
  expect_paired_device_served(key_from(1));
}

INSTANTIATE_TEST_SUITE_P(Cases, StrangersAtTheEndpoint,
                         ::testing::Values(StrangerCase{"FortyConnectionsOfOneKey", 40, 1, 1},
                                           StrangerCase{"FortyKeysFromOneAddress", 40, 40, 1},
                                           StrangerCase{"FortyKeysFromTenAddresses", 40, 40, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, APairedDeviceTakesThePlaceOfTheOldestStrangerWhenEveryPlaceIsTaken) {
  start();
  // Strangers up to their whole share, from addresses and keys within theirs...
  constexpr std::size_t kStrangers = kMaxConnections - kPairedReserve;
  for (std::size_t i = 0; i < kStrangers; ++i) {
    auto& from = client_at(key_from(static_cast<std::uint8_t>(100 + i / kMaxUnregisteredPerDevice)),
                           static_cast<std::uint8_t>(2 + i / kMaxUnregisteredPerAddress));
    auto connection = connect(from);
    ASSERT_TRUE(connection) << "stranger " << i << ": " << connection.error().message;
    strangers_.push_back(std::move(*connection));
  }
  // ...and a paired laptop in the rest of the places.
  const auto laptop_key = key_from(2);
  pair(laptop_key);
  auto& laptop = client(laptop_key);
  std::vector<Connection> laptops;
  for (std::size_t i = 0; i < kPairedReserve; ++i) {
    auto connection = connect(laptop);
    ASSERT_TRUE(connection) << "laptop " << i << ": " << connection.error().message;
    laptops.push_back(std::move(*connection));
  }
  expect_paired_device_served(key_from(1));
  EXPECT_EQ(closed(strangers_.front()), by_host(kEndedCloseCode, std::string(kEndedReason)));
  for (auto& connection : laptops) EXPECT_FALSE(connection.close_reason());
}

TEST_F(AdmissionTest, UnfinishedHandshakesFromOneAddressLeaveRoomForOthers) {
  start();
  // The host's answers never reach the stranger: its handshakes stay unfinished.
  quorvel::peer::testing::UdpRelay relay(host_address());
  relay.drop_to_device(true);
  auto& stranger = client(key_from(3));
  // Each dial holds its own copies: the endpoint's connect takes references.
  auto dial = [](Endpoint from, quorvel::peer::EndpointId host,
                 quorvel::peer::SocketAddress address) -> Task<quorvel::peer::Result<Connection>> {
    co_return co_await from.connect(host, address, kProtocol, 3s);
  };
  std::vector<std::future<quorvel::peer::Result<Connection>>> attempts;
  for (int i = 0; i < 40; ++i) {
    attempts.push_back(asio::co_spawn(asio::make_strand(runtime_->executor()),
                                      dial(stranger, server_->endpoint.id(), relay.address()),
                                      asio::use_future));
  }
  ASSERT_TRUE(relay.wait_dropped(1, 5s)) << "the host answered no stranger's first packet";
  // From another address: the host cannot tell a device behind the stranger's address
  // from the stranger before the handshake.
  expect_paired_device_served(key_from(1), 2);
  for (auto& attempt : attempts) (void)quorvel::sys::testing::get_within(attempt, "a dial's end");
}

TEST_F(AdmissionTest, AStrangerWithNoStreamOpenIsEndedAfterTenSeconds) {
  start();
  quorvel::log::Capture log({kNoticeTarget, quorvel::log::Level::info});
  auto connection = connect(client(key_from(4)));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + kTickPeriod)) << "no tick is waiting";
  clock_.advance(kUnregisteredIdleLimit);
  ASSERT_TRUE(clock_.settle());
  EXPECT_TRUE(exchange(*connection, "still here"));
  EXPECT_FALSE(connection->close_reason());
  clock_.advance(2s);
  EXPECT_EQ(closed(*connection), by_host(kEndedCloseCode, std::string(kEndedReason)));
  EXPECT_EQ(
      log.messages(kNoticeTarget),
      std::vector<std::string>{"ended 1 idle connection(s) of unpaired devices from 127.0.0.1"});
}

// The log tells a user why a device could not connect: once per kind, source and interval.
TEST(ConnectionNotices, EachKindFromEachSourceIsLoggedOncePerIntervalWithItsCount) {
  quorvel::rt::ManualClock clock;
  quorvel::log::Capture log({kNoticeTarget, quorvel::log::Level::info});
  Notices notices(clock);
  for (int i = 0; i < 5; ++i) notices.note(Notice::refused_full, "192.0.2.1");
  notices.note(Notice::refused_full, "192.0.2.2");
  notices.note(Notice::handshake_abandoned, "192.0.2.1");
  clock.advance(kNoticeInterval);
  notices.note(Notice::refused_full, "192.0.2.1");
  EXPECT_EQ(log.messages(kNoticeTarget),
            (std::vector<std::string>{
                "refused 1 incoming connection(s) from 192.0.2.1: every connection place is taken",
                "refused 1 incoming connection(s) from 192.0.2.2: every connection place is taken",
                "abandoned 1 handshake(s) from 192.0.2.1: not completed in time",
                "refused 5 incoming connection(s) from 192.0.2.1: every connection place is taken",
            }));
}

}  // namespace
}  // namespace agentd::network::service_testing
