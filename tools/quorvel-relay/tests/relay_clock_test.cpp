// The relay's time rules on a manual clock: the relay runs in this process on a ManualClock
// and blocking clients reach it over loopback TLS, so a 5-, 15- or 60-second rule costs no
// waiting, and "nothing happened yet" is read right after the relay has settled.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "access_keys.hpp"
#include "options.hpp"
#include "quorvel/relay/challenge.hpp"
#include "quorvel/relay/upgrade.hpp"
#include "quorvel/relay_testing/clients.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/sys/testing.hpp"
#include "server.hpp"
#include "tls.hpp"

namespace quorvel::relay_server {
namespace {

using namespace std::chrono_literals;
using relay::FrameType;
using relay_testing::RelayClient;
using relay_testing::TestIdentity;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

bool same_address(const sockaddr_storage& a, socklen_t a_size, const sockaddr_storage& b,
                  socklen_t b_size) {
  return a_size == b_size && std::memcmp(&a, &b, a_size) == 0;
}

// Whether the relay has taken from the kernel every byte the client on `client_fd` sent:
// the relay's end of the connection is a descriptor of this process. What it took is
// handled before anything a later move of the clock wakes on that connection's strand.
bool relay_took_everything(int client_fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return false;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage own{}, other{};
    socklen_t own_size = sizeof own, other_size = sizeof other;
    if (fd == client_fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &other_size) != 0 ||
        !same_address(own, own_size, peer, peer_size) ||
        !same_address(other, other_size, local, local_size)) {
      continue;
    }
    int unread = -1;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  return false;
}

// Holds the one thread of a context until destroyed (or 10 s have passed), so what the
// relay hands the connections there waits meanwhile.
class HeldContext {
 public:
  explicit HeldContext(asio::io_context& context) {
    std::promise<void> held;
    auto running = held.get_future();
    asio::post(context, [held = std::move(held), released = released_]() mutable {
      held.set_value();
      released->get_future().wait_for(10s);
    });
    held_ = running.wait_for(10s) == std::future_status::ready;
  }
  ~HeldContext() { released_->set_value(); }
  HeldContext(const HeldContext&) = delete;
  HeldContext& operator=(const HeldContext&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::promise<void>> released_ = std::make_shared<std::promise<void>>();
  bool held_ = false;
};

class ManualClockRelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(relay::init_sodium());
    folder_ = std::filesystem::temp_directory_path() /
              fmt::format("quorvel-relay-clock-test-{}", ::getpid());
    auto made = relay_testing::make_certificates(folder_);
    ASSERT_TRUE(made) << made.error();
    certificates_ = *made;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  void SetUp() override {
    const std::string cert = certificates_.cert_file.string();
    const std::string key = certificates_.key_file.string();
    const std::vector<std::string_view> args = {"--cert", cert,       "--key",
                                                key,      "--listen", "127.0.0.1:0"};
    auto options = parse_options(args);
    ASSERT_TRUE(options) << options.error();
    auto credentials = TlsCredentials::load(cert, key);
    ASSERT_TRUE(credentials) << credentials.error();
    // As the relay runs: one thread per context, connections dealt to them in turn, so the
    // first client connected lives on io_ and the second on other_.
    server_.emplace(io_, std::move(*options), std::move(*credentials), AccessKeys(), clock_,
                    std::vector<asio::io_context*>{&io_, &other_});
    ASSERT_TRUE(server_->listen());
    port_ = server_->bound().at(0).port();
    server_->start();
    threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { other_.run(); });
  }

  void TearDown() override {
    if (server_) server_->stop();
    other_waits_.reset();
    for (auto& thread : threads_) thread.join();
  }

  RelayClient connect() { return relay_testing::connect_or_fail(port_, certificates_.ca_file); }
  RelayClient registered(const TestIdentity& identity) {
    return relay_testing::registered_or_fail(port_, certificates_.ca_file, identity);
  }

  // Waits until the relay has taken all `fd` sent it.
  static void taken(int fd) {
    ASSERT_TRUE(sys::testing::eventually([&] { return relay_took_everything(fd); }));
  }

  // Moves the clock and lets the relay act on it.
  void advance(rt::Clock::duration length) {
    clock_.advance(length);
    ASSERT_TRUE(clock_.settle());
  }

  // The relay has sent `client` nothing and kept it open: whatever it had settled on is in
  // the client's socket by now.
  static bool nothing_arrived(RelayClient& client) {
    return !client.read_frame(0ms) && !client.closed();
  }

  // Whether the relay has kept `client` open, reading what it has sent so far.
  static bool still_open(RelayClient& client) {
    while (client.read_frame(0ms)) {
    }
    return !client.closed();
  }

  // A datagram the client sends itself comes back after the relay has read all the client
  // sent before it, and before anything but KeepAlives the relay had sent it meanwhile.
  static void round_trip(RelayClient& client, const TestIdentity& identity) {
    ASSERT_TRUE(client.send_datagram(identity.key, bytes("mark")));
    auto frame = client.read_frame(10s);
    while (frame && frame->type == FrameType::keep_alive) frame = client.read_frame(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, FrameType::recv_datagram);
  }

  static inline std::filesystem::path folder_;
  static inline relay_testing::TestCertificates certificates_;
  rt::ManualClock clock_;
  asio::io_context io_;
  asio::io_context other_;
  // other_ waits for connections until the server has stopped.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> other_waits_{
      asio::make_work_guard(other_)};
  std::optional<Server> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

TEST_F(ManualClockRelayTest, NoClientAuthWithinFiveSecondsIsRefused) {
  auto client = connect();
  ASSERT_TRUE(client.challenge());

  advance(relay::kClientAuthTimeout - 1ms);
  EXPECT_TRUE(nothing_arrived(client));
  advance(1ms);
  const auto verdict = client.read_frame(10s);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->type, FrameType::refused);
  EXPECT_EQ(relay::read_refused(verdict->payload), "timeout");
  EXPECT_TRUE(client.closed_within(10s));
}

TEST_F(ManualClockRelayTest, SilentAndNonTlsConnectionsAreEndedWithinTheUpgradeLimit) {
  const auto accepted_at = clock_.now();
  auto silent = connect();  // TLS up, then silence
  auto no_tls = RelayClient::connect_tcp(port_);
  ASSERT_TRUE(no_tls);
  // Plain HTTP is not TLS: closed at once.
  auto http = RelayClient::connect_tcp(port_);
  ASSERT_TRUE(http);
  const std::string_view request = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_GT(::send(*http, request.data(), request.size(), 0), 0);
  timeval limit{10, 0};
  for (const int fd : {*no_tls, *http}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(*http, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the relay closes a connection that is not TLS";
  ::close(*http);

  // Both of the others are watched from their accept on.
  ASSERT_TRUE(clock_.wait_for_sleepers(accepted_at + relay::kUpgradeTimeout, 2));
  taken(silent.fd());  // its handshake's end
  advance(relay::kUpgradeTimeout - 1ms);
  EXPECT_FALSE(silent.read_answer(0ms));
  EXPECT_FALSE(silent.closed());
  advance(1ms);
  EXPECT_EQ(silent.read_answer(10s), 408);
  EXPECT_TRUE(silent.closed_within(10s));
  while ((n = ::recv(*no_tls, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "a connection that never speaks TLS is closed at the limit";
  ::close(*no_tls);

  auto alice = registered(TestIdentity::from_seed_byte(1));
  EXPECT_FALSE(alice.closed());
}

// Bytes that keep coming but never make a whole request, or a whole ClientAuth, do not hold
// a connection open: each limit counts from its start, not from the last byte heard.
TEST_F(ManualClockRelayTest, RequestsAndClientAuthsTrickledByteByByteMeetTheirFiveSecondLimits) {
  constexpr auto kStep = 200ms;
  constexpr int kSteps = relay::kUpgradeTimeout / kStep;
  const auto request = relay::build_upgrade_request("localhost", std::nullopt);
  ASSERT_TRUE(request);
  ASSERT_GT(request->size(), static_cast<std::size_t>(kSteps));
  {
    auto slow = connect();
    for (int sent = 0; sent < kSteps - 1; ++sent) {
      ASSERT_TRUE(slow.send_plain(request->substr(static_cast<std::size_t>(sent), 1)));
      taken(slow.fd());
      advance(kStep);
      ASSERT_FALSE(slow.read_answer(0ms)) << "answered after " << sent + 1 << " bytes";
    }
    advance(kStep);
    EXPECT_EQ(slow.read_answer(10s), 408);
    EXPECT_TRUE(slow.closed_within(10s));
  }
  {
    auto slow = connect();
    const auto challenge = slow.challenge();
    ASSERT_TRUE(challenge) << challenge.error();
    const auto auth = slow.sign(TestIdentity::from_seed_byte(5), *challenge);
    const auto frame = relay::encode_client_auth(auth.key, auth.signature);
    ASSERT_GT(frame.size(), static_cast<std::size_t>(kSteps));
    for (int sent = 0; sent < kSteps - 1; ++sent) {
      ASSERT_TRUE(slow.send_plain(std::span(frame).subspan(static_cast<std::size_t>(sent), 1)));
      taken(slow.fd());
      advance(kStep);
      ASSERT_TRUE(nothing_arrived(slow)) << "answered after " << sent + 1 << " bytes";
    }
    advance(kStep);
    const auto verdict = slow.read_frame(10s);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->type, FrameType::refused);
    EXPECT_EQ(relay::read_refused(verdict->payload), "timeout");
    EXPECT_TRUE(slow.closed_within(10s));
  }
  auto alice = registered(TestIdentity::from_seed_byte(1));
  EXPECT_FALSE(alice.closed());
}

TEST_F(ManualClockRelayTest, TheRelayKeepsAQuietClientAliveAndOnlyAsOftenAsNeeded) {
  const auto me = TestIdentity::from_seed_byte(1);
  auto quiet = registered(me);
  advance(relay::kKeepAliveInterval - 1ms);
  EXPECT_TRUE(nothing_arrived(quiet));
  advance(1ms);
  auto frame = quiet.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::keep_alive);
  EXPECT_TRUE(frame->payload.empty());

  // A datagram the relay sends counts as much as a KeepAlive.
  advance(10s);
  round_trip(quiet, me);
  advance(relay::kKeepAliveInterval - 1ms);
  EXPECT_TRUE(nothing_arrived(quiet));
  advance(1ms);
  frame = quiet.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::keep_alive);
}

TEST_F(ManualClockRelayTest, AClientUnheardForSixtySecondsIsDropped) {
  const auto talker_id = TestIdentity::from_seed_byte(2);
  auto silent = registered(TestIdentity::from_seed_byte(1));
  auto talker = registered(talker_id);

  advance(relay::kRelayIdleTimeout / 2);
  ASSERT_TRUE(talker.send_plain(relay::encode_keep_alive()));
  round_trip(talker, talker_id);
  advance(relay::kRelayIdleTimeout / 2 - 1ms);
  EXPECT_TRUE(still_open(silent));
  advance(1ms);
  EXPECT_TRUE(silent.closed_within(10s));
  // The other spoke half-way: it stays until sixty seconds after that.
  EXPECT_TRUE(still_open(talker));
  advance(relay::kRelayIdleTimeout / 2 - 1ms);
  EXPECT_TRUE(still_open(talker));
  advance(1ms);
  EXPECT_TRUE(talker.closed_within(10s));
}

TEST_F(ManualClockRelayTest, AnUnknownKeyIsAnsweredWithPeerGoneAtMostOncePerSecond) {
  const auto alice_id = TestIdentity::from_seed_byte(1);
  const auto nobody = TestIdentity::from_seed_byte(9);
  auto alice = registered(alice_id);

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(alice.send_datagram(nobody.key, bytes("x")));
  auto frame = alice.read_frame(10s);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, FrameType::peer_gone);
  EXPECT_EQ(relay::read_peer_gone(frame->payload), nobody.key);
  // No second PeerGone came before the datagram sent after them all.
  round_trip(alice, alice_id);

  advance(relay::kPeerGoneInterval - 1ms);
  ASSERT_TRUE(alice.send_datagram(nobody.key, bytes("x")));
  round_trip(alice, alice_id);
  advance(1ms);
  ASSERT_TRUE(alice.send_datagram(nobody.key, bytes("x")));
  frame = alice.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::peer_gone);
}

// What is queued for a client that reads goes out without waiting for a timer, however
// much of it there is: the clock stands still here, so anything left for a keep-alive's
// wake-up never comes. The receiver's context is held while the sender's burst is queued
// for it, so the whole burst waits for one write.
TEST_F(ManualClockRelayTest, ABurstQueuedForAClientThatReadsArrivesWhole) {
  const auto sender_id = TestIdentity::from_seed_byte(1);
  const auto receiver_id = TestIdentity::from_seed_byte(2);
  auto sender = registered(sender_id);      // on io_
  auto receiver = registered(receiver_id);  // on other_
  constexpr int kDatagrams = 32;
  // Within both the burst of the rate and the receiver's queue.
  const std::vector<std::uint8_t> datagram(32000, 0x42);
  {
    HeldContext hold(other_);
    ASSERT_TRUE(hold.held()) << "the receiver's context never ran the hold";
    for (int i = 0; i < kDatagrams; ++i) {
      ASSERT_TRUE(sender.send_datagram(receiver_id.key, datagram));
    }
    round_trip(sender, sender_id);  // the relay has queued the whole burst
  }
  for (int i = 0; i < kDatagrams; ++i) {
    const auto frame = receiver.read_frame(10s);
    ASSERT_TRUE(frame) << "datagram " << i + 1 << " of " << kDatagrams << " never came";
    ASSERT_EQ(frame->type, FrameType::recv_datagram);
    const auto received = relay::read_datagram(frame->payload);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->key, sender_id.key);
    EXPECT_EQ(received->datagram.size(), datagram.size());
  }
}

}  // namespace
}  // namespace quorvel::relay_server
