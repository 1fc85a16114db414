/*
 * Runs relay clients against a relay the fixture starts, and checks registration, datagram
 * delivery, the error each kind of failure leaves, and reconnecting. A test builds a client
 * through the fixture's helpers, then waits on the client's change signal until its status shows
 * the wanted state; received datagrams go through a sink into an inbox the test thread waits on.
 * Two tests put the client's timers on a manual clock, so that limits of several seconds pass
 * without real waiting. An inbox has to be declared before the client that feeds it, so that the
 * client's task has ended before the inbox goes.
 */
#include "relay_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>

#include "owned_relay_client.hpp"
#include "quorvel/log/capture.hpp"
#include "quorvel/sys/testing.hpp"
#include "relay_test_support.hpp"

namespace quorvel::peer::testing {
namespace {

using namespace std::chrono_literals;
using detail::RelayClient;

// Datagrams a client received, for a test to wait on.
class Inbox {
 public:
  // The sink holds a pointer to this inbox, which must therefore stay in place for as long as the
  // client may call it. The lock is needed because the client's task and the waiting test can be
  // on different threads; the bytes are copied, so the span need not outlive the call.
  RelayClient::DatagramSink sink() {
    return [this](const PublicKey& from, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex_);
      received_.emplace_back(from, std::string(bytes.begin(), bytes.end()));
      arrived_.notify_all();
    };
  }
  // Hands out the oldest datagram first, or nothing once the limit passes. The predicate covers a
  // datagram that came before the call as well as a wakeup without one.
  std::optional<std::pair<PublicKey, std::string>> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !received_.empty(); })) return std::nullopt;
    auto out = std::move(received_.front());
    received_.pop_front();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::pair<PublicKey, std::string>> received_;
};

// A view, not a copy: the text has to live until the call that takes the span is done with it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class PeerRelayClient : public RelayFixture {
 protected:
  using Client = OwnedRelayClient;

  Client client(RelayConfig config, std::uint8_t key, Inbox* inbox = nullptr,
                std::shared_ptr<Resolver> resolver = unavailable_resolver(),
                detail::RelayBackoff backoff = {}) {
    // Returns without waiting for a registration; tests follow with registered() or failure().
    // With no inbox the sink is null, for clients whose incoming datagrams do not matter.
    RelayClient::Settings settings{std::move(config),   key_from(key),
                                   std::move(resolver), rt::steady_clock(),
                                   rt::system_random(), inbox ? inbox->sink() : nullptr};
    settings.backoff = backoff;
    return Client(new RelayClient(runtime_.executor(), std::move(settings)),
                  JoinedRelayClient{&runtime_});
  }
  bool registered(const RelayClient& c, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        runtime_, c.changed(), [&] { return c.status().registered; }, limit);
  }
  // Waits until an attempt has failed; its error.
  std::optional<EndpointError> failure(const RelayClient& c,
                                       std::chrono::milliseconds limit = 10s) {
    // The result of the wait is dropped on purpose: after a timeout the status still has no error,
    // and the empty optional returned below fails the caller's check. An error stays in the status
    // after a later success, so an old one ends this wait at once.
    wait_until(
        runtime_, c.changed(), [&] { return c.status().last_error.has_value(); }, limit);
    return c.status().last_error;
  }

  // A client on `clock` whose pause after a failure outlasts the test.
  Client client_on(rt::ManualClock& clock, RelayConfig config, std::shared_ptr<Resolver> resolver) {
    RelayClient::Settings settings{std::move(config),   key_from(1), std::move(resolver), clock,
                                   rt::system_random(), nullptr};
    // The tests advance the clock by 10 s in all, so a 60 s pause never ends and no second attempt
    // can replace the first one's error or warning.
    settings.backoff = {60s, 60s};
    return Client(new RelayClient(runtime_.executor(), std::move(settings)),
                  JoinedRelayClient{&runtime_});
  }
  // Expects `c` to have failed as unreachable; the last warning logged about it.
  std::string unreachable_warning(const RelayClient& c, const log::Capture& logs) {
    // The capture must exist before the client does, or the warning could be logged before
    // anything records it. If nothing was logged, the empty string returned makes the caller's
    // search for its text fail, where back() on an empty list would be undefined.
    auto error = failure(c);
    EXPECT_EQ(error, EndpointError::relay_unreachable());
    const auto warned = logs.messages("quorvel::peer::relay");
    return warned.empty() ? std::string() : warned.back();
  }

  // Each client's deleter keeps this address and runs the join on it, so clients are locals of the
  // test bodies, which end before the fixture's members go.
  rt::Runtime runtime_;
};

TEST_F(PeerRelayClient, TwoClientsRegisterAndCarryDatagramsToEachOthersKeys) {
  start_relay();
  Inbox alice_inbox, bob_inbox;
  auto alice = client(relay_config(), 1, &alice_inbox);
  auto bob = client(relay_config(), 2, &bob_inbox);
  ASSERT_TRUE(registered(*alice));
  ASSERT_TRUE(registered(*bob));

  // A true result only says that the client took the datagram; the inbox shows that it was
  // delivered.
  ASSERT_TRUE(alice->send(key_from(2).public_key(), bytes_of("to bob")));
  auto at_bob = bob_inbox.next(10s);
  ASSERT_TRUE(at_bob);
  EXPECT_EQ(at_bob->first, key_from(1).public_key());
  EXPECT_EQ(at_bob->second, "to bob");

  // A datagram of the largest size the relay carries, the other way.
  std::string large(relay::kMaxDatagramBytes, 'x');
  ASSERT_TRUE(bob->send(key_from(1).public_key(), bytes_of(large)));
  auto at_alice = alice_inbox.next(10s);
  ASSERT_TRUE(at_alice);
  EXPECT_EQ(at_alice->first, key_from(2).public_key());
  EXPECT_EQ(at_alice->second, large);
  // One byte over the limit is refused by send itself. The joined string is a temporary that lives
  // to the end of the full expression, so the span stays valid during the call.
  EXPECT_FALSE(bob->send(key_from(1).public_key(), bytes_of(large + "y")))
      << "over the relay's datagram size";
  EXPECT_FALSE(bob->send(key_from(1).public_key(), {})) << "an empty datagram";
  // Still the first registration: the traffic did not cost alice her connection.
  EXPECT_EQ(alice->status().registrations, 1u);
}

TEST_F(PeerRelayClient, TheRelaysCertificateMustBeTrustedForTheHostOfItsUrl) {
  start_relay();
  auto other = relay_testing::make_certificates(folder_ / "other");
  ASSERT_TRUE(other) << other.error();
  // Both names lead to loopback, so "relay.test" gets as far as the certificate and is refused for
  // its name alone, while "nowhere.test" is missing here and fails at the lookup.
  auto names = std::make_shared<FixedResolver>(std::map<std::string, asio::ip::address_v4>{
      {"localhost", asio::ip::address_v4::loopback()},
      {"relay.test", asio::ip::address_v4::loopback()}});
  const std::string ca = certificates_.ca_file.string();
  struct Case {
    const char* name;
    std::string host;
    std::optional<std::string> ca_file;
    std::optional<ErrorCode> error;  // nothing: it registers
  };
  const Case cases[] = {
      {"the IP the certificate names", "127.0.0.1", ca, std::nullopt},
      {"the host name the certificate names, resolved", "localhost", ca, std::nullopt},
      {"the system trust store, which does not know the test CA", "127.0.0.1", std::nullopt,
       ErrorCode::relay_certificate_rejected},
      {"another CA", "127.0.0.1", other->ca_file.string(), ErrorCode::relay_certificate_rejected},
      {"an IP the certificate does not name", "127.0.0.2", ca,
       ErrorCode::relay_certificate_rejected},
      {"a host name the certificate does not name", "relay.test", ca,
       ErrorCode::relay_certificate_rejected},
      {"a CA file that is not there", "127.0.0.1", (folder_ / "missing.pem").string(),
       ErrorCode::relay_ca_file_unreadable},
      {"a name nothing resolves", "nowhere.test", ca, ErrorCode::relay_unreachable},
  };
  for (const auto& c : cases) {
    // The client goes at the end of each pass, its task joined, so the next case can use the same
    // key without two clients holding it at once.
    auto relay = client(RelayConfig{relay_url(c.host), std::nullopt, c.ca_file}, 1, nullptr, names);
    if (!c.error) {
      EXPECT_TRUE(registered(*relay)) << c.name;
      continue;
    }
    auto error = failure(*relay);
    ASSERT_TRUE(error) << c.name;
    // The code tells the causes apart: a rejected certificate must not be reported as an
    // unreachable relay, nor an unreadable CA file as a rejected certificate.
    EXPECT_EQ(error->code, *c.error) << c.name << ": " << error->message;
    EXPECT_FALSE(relay->status().registered) << c.name;
  }
}

TEST_F(PeerRelayClient, AWrongOrMissingAccessKeyIsItsOwnErrorAndNeverLogged) {
  const std::string key_file = (folder_ / "access-keys").string();
  const std::string key = "the-access-key-3f9a";
  { std::ofstream(key_file) << key << "\n"; }
  // The block around the ofstream has closed it, so the key is in the file before the relay
  // starts.
  start_relay({"--access-key-file", key_file});
  log::Capture logs;
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  // The prefix case makes sure that the whole key is compared, not just as many characters as the
  // client sent.
  const Case refused[] = {
      {"no key", std::nullopt}, {"a wrong key", "wrong-key-77c1"}, {"a prefix", key.substr(0, 8)}};
  for (const auto& c : refused) {
    auto relay = client(relay_config(c.token), 1);
    auto error = failure(*relay);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, EndpointError::relay_unauthorized()) << c.name;
  }
  auto admitted = client(relay_config(key), 1);
  EXPECT_TRUE(registered(*admitted));

  bool said_so = false;
  for (const auto& record : logs.records()) {
    // The refused keys are searched for as well as the right one, since a mistyped key is often
    // close to the real one.
    for (const auto& secret : {key, std::string("wrong-key-77c1"), key.substr(0, 8)})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    said_so |=
        record.message.find(EndpointError::relay_unauthorized().message) != std::string::npos;
  }
  // Guards the search above, which an empty log would pass as well.
  EXPECT_TRUE(said_so) << "the refusal is logged, without the key";
}

TEST_F(PeerRelayClient, RegistersAgainWithinSecondsOfTheRelayRestartingOnItsPort) {
  start_relay();
  auto alice = client(relay_config(), 1);
  ASSERT_TRUE(registered(*alice));
  const auto port = relay_->port();

  // The client is not told of this; it has to notice the broken connection by itself and record it
  // as lost.
  relay_->kill_now();
  ASSERT_TRUE(wait_until(
      runtime_, alice->changed(), [&] { return !alice->status().registered; }, 10s));
  EXPECT_EQ(alice->status().last_error, EndpointError::relay_connection_lost());

  // The old relay object goes first, so that the new one can take over its port.
  relay_.reset();
  start_relay({}, port);
  // Taken once the new relay has started, so its start-up time does not count towards the 5 s. The
  // wait below allows 10 s, which lets a slow client fail on the measured time rather than on the
  // wait.
  auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(registered(*alice, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 5s);
  // One registration before the kill and one after; a higher count would mean that the new
  // connection had been dropped and made again.
  EXPECT_EQ(alice->status().registrations, 2u);

  // Registered under its key again: another client reaches it.
  Inbox inbox;
  auto carol = client(relay_config(), 3, &inbox);
  ASSERT_TRUE(registered(*carol));
  ASSERT_TRUE(alice->send(key_from(3).public_key(), bytes_of("back")));
  auto back = inbox.next(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, "back");
}

TEST_F(PeerRelayClient, ARelayThatIsNotThereYetIsTriedAgainUntilItIs) {
  // The port is picked before the relay exists, so the client's URL is already right when the
  // relay starts there later.
  const auto port = unused_fixed_port();
  auto alice = client(RelayConfig{fmt::format("https://127.0.0.1:{}/", port), std::nullopt,
                                  certificates_.ca_file.string()},
                      1);
  auto error = failure(*alice);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, EndpointError::relay_unreachable());
  start_relay({}, port);
  // This client runs on the real clock with the default backoff, so the limit has to cover what is
  // left of a pause as well as the attempt after it.
  EXPECT_TRUE(registered(*alice, 15s));
}

TEST_F(PeerRelayClient, AReconnectCutsThePauseOrTheConnectionShortAndRegistersAtOnce) {
  // Pauses far longer than the test waits: only a reconnect can bring the client back in time.
  const detail::RelayBackoff long_pauses{60s, 60s};
  const auto port = unused_fixed_port();
  auto alice = client(RelayConfig{fmt::format("https://127.0.0.1:{}/", port), std::nullopt,
                                  certificates_.ca_file.string()},
                      1, nullptr, unavailable_resolver(), long_pauses);
  ASSERT_EQ(failure(*alice), EndpointError::relay_unreachable());
  start_relay({}, port);

  // In its pause after the failure.
  alice->reconnect();
  // 5 s is far below the 60 s pause, so a reconnect that did not cut the pause short would fail
  // here.
  ASSERT_TRUE(registered(*alice, 5s));
  // The failed first attempt is not counted, only the registration that succeeded.
  EXPECT_EQ(alice->status().registrations, 1u);

  // Registered: the connection is given up for a new one, which another client reaches.
  alice->reconnect();
  // Waits for the count and not for the registered flag, which could still be true from the old
  // connection just after reconnect() and would end the wait too early.
  ASSERT_TRUE(wait_until(
      runtime_, alice->changed(), [&] { return alice->status().registrations == 2; }, 5s));
  EXPECT_TRUE(alice->status().registered);
  // Giving up a connection on request is recorded like losing one, and the error stays although
  // the client is registered again.
  EXPECT_EQ(alice->status().last_error, EndpointError::relay_connection_lost());
  Inbox inbox;
  auto bob = client(relay_config(), 2, &inbox);
  ASSERT_TRUE(registered(*bob));
  ASSERT_TRUE(alice->send(key_from(2).public_key(), bytes_of("on the new connection")));
  auto arrived = inbox.next(10s);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->second, "on the new connection");
}

TEST_F(PeerRelayClient, AStoppedClientSendsNothingAndItsRegistrationEndsAtOnce) {
  start_relay();
  auto alice = client(relay_config(), 1);
  ASSERT_TRUE(registered(*alice));
  alice->stop();
  // Checked with no wait in between: stop() itself has to clear the flag and make send refuse,
  // before the task has ended.
  EXPECT_FALSE(alice->status().registered);
  EXPECT_FALSE(alice->send(key_from(2).public_key(), bytes_of("after the stop")));
  // The deleter calls stop() a second time, so stop() has to bear being repeated; it then joins
  // the task before the client is deleted.
  alice.reset();
  // The relay forgets the key as soon as the connection closes: a datagram to it then
  // comes back as PeerGone.
  auto bob = relay_testing::RelayClient::connect(relay_->port(), certificates_.ca_file);
  ASSERT_TRUE(bob) << bob.error();
  auto bob_identity = relay_testing::TestIdentity::from_seed_byte(9);
  ASSERT_EQ(bob->register_as(bob_identity), "");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  bool gone = false;
  // Asks again until the answer comes, because the relay may handle a datagram before it has seen
  // the connection close. A round with no frame, or with one of another type, just leads to the
  // next, up to 5 s.
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(bob->send_datagram(key_from(1).public_key().bytes(), bytes_of("anyone?")));
    auto frame = bob->read_frame(1100ms);
    gone = frame && frame->type == relay::FrameType::peer_gone;
  }
  EXPECT_TRUE(gone);
}

// Every lookup fails after `delay` on `clock`, as a system resolver that hangs for its
// limit and a fallback that then times out too.
class SlowFailingResolver final : public Resolver {
 public:
  // The clock is held by reference and has to outlive the resolver and those made by reset().
  SlowFailingResolver(rt::Clock& clock, std::chrono::milliseconds delay)
      : clock_(clock), delay_(delay) {}
  std::string debug_text() const override { return "SlowFailingResolver"; }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string) override {
    // On a manual clock this ends only when the test advances the time, so the test decides when
    // the lookup fails.
    co_await clock_.sleep_for(delay_);
    co_return std::unexpected(ResolveError{"the v4 lookup timed out"});
  }
  rt::Task<ResolveResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string) override {
    co_await clock_.sleep_for(delay_);
    co_return std::unexpected(ResolveError{"the v6 lookup timed out"});
  }
  rt::Task<ResolveResult<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return std::unexpected(ResolveError{"no TXT"});
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override {
    return std::make_shared<SlowFailingResolver>(clock_, delay_);
  }

 private:
  rt::Clock& clock_;
  std::chrono::milliseconds delay_;
};

TEST_F(PeerRelayClient, ANameThatDoesNotResolveIsReportedAsTheCauseWithinTheSetUpLimit) {
  // The system's 2 s and the fallback's 5 s for each family: together, one after the
  // other, longer than the 10 s an attempt may take.
  constexpr auto lookup_takes = 7s;
  constexpr auto setup_limit = 10s;
  rt::ManualClock clock;
  log::Capture logs;
  auto relay = client_on(clock, RelayConfig{"https://relay.test/", std::nullopt, std::nullopt},
                         std::make_shared<SlowFailingResolver>(clock, lookup_takes));
  // Both timers, the attempt's limit at 10 s and a lookup's at 7 s, must be set before the clock
  // moves; one started after the advance would count from the later time and end too late.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + setup_limit));
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + lookup_takes));
  clock.advance(lookup_takes);
  ASSERT_TRUE(clock.settle());
  // The last 3 s bring the clock to the limit. Lookups side by side have both failed at 7 s, so
  // both errors can be reported; one after the other, the second would end at 14 s and the limit
  // would cut it off.
  clock.advance(setup_limit - lookup_takes);
  ASSERT_TRUE(clock.settle());

  const auto warned = unreachable_warning(*relay, logs);
  EXPECT_NE(warned.find("resolving relay.test"), std::string::npos) << warned;
  EXPECT_NE(warned.find("the v4 lookup timed out"), std::string::npos) << warned;
  EXPECT_NE(warned.find("the v6 lookup timed out"), std::string::npos) << warned;
}

TEST_F(PeerRelayClient, AnAttemptOutOfTimeSaysWhichStepItReached) {
  // A listener that takes the TCP connection and never says a word of TLS.
  asio::io_context io;
  // Port 0 lets the system choose a free one. The kernel completes TCP connections to a listening
  // socket by itself, so the client can connect before accept is called.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  rt::ManualClock clock;
  log::Capture logs;
  auto relay =
      client_on(clock,
                RelayConfig{fmt::format("https://127.0.0.1:{}/", silent.local_endpoint().port()),
                            std::nullopt, certificates_.ca_file.string()},
                unavailable_resolver());
  // The attempt's limit must be running before the clock is advanced by the same 10 s further
  // down, or that step would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(clock.now() + 10s));
  // Once its TLS hello arrives, the client is in the handshake.
  silent.non_blocking(true);
  asio::ip::tcp::socket taken(io);
  ASSERT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        asio::error_code ec;
        // The acceptor does not block, so a try with no connection waiting returns an error and is
        // repeated; once a socket is open, it is not accepted over again.
        if (!taken.is_open()) silent.accept(taken, ec);
        return taken.is_open();
      },
      10s));
  taken.non_blocking(true);
  ASSERT_TRUE(quorvel::sys::testing::eventually(
      [&] {
        std::array<char, 512> hello{};
        asio::error_code ec;
        // Any byte will do: with nothing there yet the read gives 0 and is tried again. The bytes
        // are never answered, which holds the client in the handshake.
        return taken.read_some(asio::buffer(hello), ec) > 0;
      },
      10s));
  // Moving the clock before the hello had arrived could catch the client in an earlier step, and
  // the warning would name that one.
  clock.advance(10s);
  ASSERT_TRUE(clock.settle());

  const auto warned = unreachable_warning(*relay, logs);
  EXPECT_NE(warned.find("no registration in time, in the TLS handshake"), std::string::npos)
      << warned;
}

TEST_F(PeerRelayClient, AUrlThatIsNotARelayUrlFailsWithoutContactingAnything) {
  auto bad = client(RelayConfig{"http://127.0.0.1:1/", std::nullopt, std::nullopt}, 1);
  auto error = failure(*bad);
  ASSERT_TRUE(error);
  // A bad URL shows up in the status like any other failed attempt, so the caller needs no
  // separate check when making the client.
  EXPECT_EQ(*error, EndpointError::invalid_relay_url());
}

}  // namespace
}  // namespace quorvel::peer::testing
