// A peer the relay no longer knows, seen from the other end of a connection through it:
// brief absences (the peer registering again) leave the connection alone, a lasting one
// ends it long before its idle timeout.

#include <gtest/gtest.h>

#include <fstream>

#include "relay_test_support.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;

// Short enough for a test, long enough for a relay on loopback to register a client.
constexpr auto grace = 4s;
// Each brief absence: together three outlast the grace, and each leaves room for the
// device to register again on a loaded machine.
constexpr auto brief_absence = 1500ms;

class PeerRelayAbsence : public RelayFixture {
 protected:
  PeerRelayAbsence() : key_file_((folder_ / "relay-keys").string()) {
    { std::ofstream(key_file_) << "right-key-1\n"; }
  }
  Endpoint endpoint(std::uint8_t key) {
    TransportConfig transport;
    transport.relay_peer_absence_grace = grace;
    Builder builder = test_builder(key_from(key), transport);
    builder.relay_mode(RelayMode::custom(RelayMap({relay_config("right-key-1")})));
    return bind_endpoint(runtime_, builder);
  }
  bool relay_link(Endpoint& e, RelayLink link) {
    return run(runtime_, e.wait_relay(relay_url(), link, 10s));
  }
  std::pair<Result<Connection>, Result<Connection>> dial_through_relay(Endpoint host,
                                                                       Endpoint device) {
    return testing::dial_through_relay(runtime_, std::move(host), std::move(device), relay_url());
  }
  // Has `from` send on a new stream, so that it keeps sending (retransmitting) while the
  // peer cannot hear it.
  void start_sending(Connection& from, std::string text) {
    auto opened = run(runtime_, from.open_bi());
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(run(runtime_, opened->send.write(text)));
    streams_.push_back(std::move(*opened));
  }
  void sleep(std::chrono::milliseconds length) {
    run(runtime_, rt::steady_clock().sleep_for(length));
  }
  void close(Endpoint& e) { run(runtime_, e.close()); }

  std::string key_file_;
  std::vector<BiStream> streams_;
  rt::Runtime runtime_;
};

TEST_F(PeerRelayAbsence, BriefAbsencesKeepTheConnectionALastingOneEndsItAndDirectOnesCarryOn) {
  start_relay({"--access-key-file", key_file_});
  auto host = endpoint(1);
  auto device = endpoint(2);
  ASSERT_TRUE(relay_link(host, RelayLink::connected));
  auto [host_side, device_side] = dial_through_relay(host, device);
  ASSERT_TRUE(host_side) << host_side.error().message;
  ASSERT_TRUE(device_side) << device_side.error().message;
  auto [host_direct, device_direct] = connect_through(runtime_, host, device, loopback_of(host));

  // Three times the device is away from the relay for less than the grace (as when it registers
  // again), while the host keeps sending and the relay answers that it does not know it.
  // Together the absences outlast the grace: each return starts the count afresh.
  for (int away = 0; away < 3; ++away) {
    device.insert_relay(relay_config("wrong-key-2"));
    ASSERT_TRUE(relay_link(device, RelayLink::disconnected));
    start_sending(*host_side, "are you there");
    sleep(brief_absence);
    device.insert_relay(relay_config("right-key-1"));
    ASSERT_TRUE(relay_link(device, RelayLink::connected));
    // What the host sent while the device was away reaches it now. Taken here, that stream
    // cannot be the one the round trip's reply is read from.
    auto missed =
        run(runtime_, rt::with_timeout(rt::steady_clock(), 10s, device_side->accept_bi()));
    ASSERT_TRUE(missed && *missed) << "what the host sent during absence " << away << " never came";
    streams_.push_back(std::move(**missed));
    auto back = run(runtime_, rt::with_timeout(rt::steady_clock(), 10s,
                                               round_trip(*device_side, *host_side, "back")));
    ASSERT_TRUE(back) << "no round trip after absence " << away;
    EXPECT_EQ(*back, "back back") << "absence " << away;
    ASSERT_FALSE(host_side->close_reason()) << "absence " << away << " ended the connection";
  }

  // Then the device leaves the relay: its own connection through it ends at once, and the
  // host's ends once the relay has gone on saying the device is not there for the grace.
  ASSERT_TRUE(device.remove_relay(relay_url()));
  auto left = std::chrono::steady_clock::now();
  start_sending(*host_side, "still there?");
  auto ended = run(runtime_, rt::with_timeout(rt::steady_clock(), 15s, host_side->closed()));
  ASSERT_TRUE(ended) << "not before the idle timeout";
  auto took = std::chrono::steady_clock::now() - left;
  const ConnectionClose absent{ConnectionClose::Origin::local, ConnectionClose::Kind::transport, 0,
                               EndpointError::relay_peer_absent().message};
  EXPECT_EQ(*ended, absent);
  EXPECT_EQ(host_side->close_reason(), absent);
  EXPECT_GE(took, grace) << "ended within the grace";
  EXPECT_TRUE(host_side->paths().empty());
  auto reopened = run(runtime_, host_side->open_bi());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), EndpointError::connection_closed());

  EXPECT_FALSE(host_direct.close_reason()) << "the direct connection has nothing to do with it";
  EXPECT_EQ(run(runtime_, send_across(device_direct, host_direct, "direct")), "direct");

  streams_.clear();
  host_direct = {};
  device_direct = {};
  *host_side = {};
  *device_side = {};
  close(device);
  close(host);
}

}  // namespace
}  // namespace quorvel::peer::testing
