// Connections from many addresses at once, through the real listener: no address, however
// many connections it opens or however slowly it sends or reads, keeps a device at another
// address from pairing. The clock stands still unless a test moves it, so a device that
// had to wait for a limit would not be answered at all.

#include <gtest/gtest.h>

#include <chrono>
#include <list>

#include "listener_fixture.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/sys/testing.hpp"

namespace agentd::pair_http::testing {
namespace {

using namespace std::chrono_literals;

const std::uint32_t kDeviceAddress = loopback_source(3);

// Each way an attacker can hold a connection open without finishing it.
struct Attack {
  const char* name;
  std::string sends;       // sent at once after connecting, then nothing more
  int receive_buffer = 0;  // a small one for a reader that never reads
};

std::vector<Attack> attacks() {
  return {
      {"silent", ""},
      {"slow headers", "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: b\r\n"},
      {"slow body",
       "POST /pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"token\":"},
      {"slow read", post("[1,2,3]") + std::string(3000, ' '), 1024},
  };
}

// `count` connections from `sources` in turn, each sending the attack's bytes.
std::list<Client> open_attack(std::uint16_t port, const Attack& attack, int count,
                              const std::vector<std::uint32_t>& sources) {
  std::list<Client> clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace_back(port, sources[static_cast<std::size_t>(i) % sources.size()],
                         attack.receive_buffer);
    if (!clients.back().connected()) break;
    clients.back().send(attack.sends);
  }
  return clients;
}

void expect_device_paired(std::uint16_t port, const std::string& body, const std::string& what) {
  const auto start = std::chrono::steady_clock::now();
  Client device(port, kDeviceAddress);
  ASSERT_TRUE(device.connected()) << what;
  device.send(post(body));
  auto answer = device.answer(5s);
  ASSERT_TRUE(answer) << what << ": the device at another address got no answer";
  EXPECT_EQ(answer->status, 200) << what;
  EXPECT_EQ(answer->body, kAcceptedBody) << what;
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_LT(waited, 3s) << what;
}

TEST_F(PairListenerTest, OneAddressCannotKeepADeviceAtAnotherOut) {
  open_listener();
  for (const auto& attack : attacks()) {
    start_window();
    auto attacker = open_attack(port_, attack, 200, {loopback_source(2)});
    ASSERT_EQ(attacker.size(), 200u) << attack.name << ": the attacker could not connect";
    expect_device_paired(port_, valid_body(), attack.name);
  }
}

TEST_F(PairListenerTest, AThousandConnectionsFromManyAddressesLeaveRoomForADevice) {
  open_listener();
  std::vector<std::uint32_t> sources;
  for (std::uint8_t n = 10; n < 30; ++n) sources.push_back(loopback_source(n));
  const auto attacker = open_attack(port_, attacks()[1], 1000, sources);
  ASSERT_EQ(attacker.size(), 1000u) << "the attacker could not connect";
  expect_device_paired(port_, valid_body(), "after 1,000 slow connections from 20 addresses");
}

TEST_F(PairListenerTest, WhileEveryPlaceIsTakenTheReadLimitIsShorter) {
  Limits limits;
  limits.max_connections = 4;
  limits.max_connections_per_source = 2;
  struct Case {
    const char* name;
    int connections;
    std::chrono::seconds answered_after;
  };
  const Case cases[] = {
      {"every place taken", 4,
       std::chrono::duration_cast<std::chrono::seconds>(limits.busy_read_limit)},
      {"one place free", 3, std::chrono::duration_cast<std::chrono::seconds>(limits.read_limit)},
  };
  for (const auto& c : cases) {
    // A listener of its own, away from the last case's lingering connections.
    open_listener(limits);
    const auto opened = clock_.now();
    auto silent =
        open_attack(port_, attacks()[0], c.connections, {loopback_source(2), loopback_source(3)});
    ASSERT_TRUE(clock_.wait_for_sleepers(opened + c.answered_after,
                                         static_cast<std::size_t>(c.connections)))
        << c.name << ": the connections do not wait for the expected limit";
    clock_.advance(c.answered_after - 1s);
    ASSERT_TRUE(clock_.settle());
    for (auto& client : silent) EXPECT_FALSE(client.answer(10ms)) << c.name << ": answered early";
    clock_.advance(1s);
    for (auto& client : silent) expect_answer(client.answer(5s), 400, kInvalidBody, c.name);
  }
}

TEST_F(PairListenerTest, RefusalsAndConnectionsEndedForRoomAreLoggedWithCountsAndNoToken) {
  quorvel::log::Capture capture({"agent_tessel_desktop::pair_listener", quorvel::log::Level::info});
  Limits limits;
  limits.max_connections = 4;
  limits.max_connections_per_source = 2;
  auto stop = std::make_shared<ListenerStop>();
  open_listener(limits, stop);
  const auto attacker = loopback_source(2);
  auto held = open_attack(port_, attacks()[1], 2, {attacker, loopback_source(4)});
  auto more = open_attack(port_, attacks()[1], 2, {attacker, loopback_source(4)});
  ASSERT_TRUE(clock_.wait_for_sleepers(clock_.now() + limits.busy_read_limit, 4));
  // Three more from the attacker, beyond its share: each closed unanswered.
  for (int i = 0; i < 3; ++i) {
    Client refused(port_, attacker);
    refused.send(post(valid_body()));
    auto answer = refused.answer(5s);
    ASSERT_TRUE(answer && answer->status == 0) << "a connection beyond the share was served";
  }
  // The device takes the place of the attacker's oldest connection.
  expect_device_paired(port_, valid_body(), "device while the listener is full");

  const std::vector<std::string> told{
      "pairing listener: refused 1 connection from 127.0.0.2, which already holds 2 of the 4 "
      "places",
      "pairing listener full: ended 1 connection from 127.0.0.2 to make room for other addresses",
  };
  EXPECT_TRUE(quorvel::sys::testing::eventually([&] {
    return capture.messages("agent_tessel_desktop::pair_listener") == told;
  })) << "not logged at once";
  // What the interval held back is told when the listener ends.
  ASSERT_TRUE(stopped_within(stop, 5s));
  auto all = told;
  all.push_back(
      "pairing listener: refused 2 connections from 127.0.0.2, which already holds 2 of the 4 "
      "places");
  EXPECT_EQ(capture.messages("agent_tessel_desktop::pair_listener"), all);
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(token_), std::string::npos) << record.message;
  }
}

}  // namespace
}  // namespace agentd::pair_http::testing
