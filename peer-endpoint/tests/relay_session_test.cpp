/*
 * Feeds a RelaySession bytes in memory, with no socket or relay process, and checks what it
 * replies, reports and refuses. The input is built with the relay library's own encoders and
 * follows the order of a real session: the HTTP upgrade answer, the challenge, the acceptance,
 * then frames. The session's signed reply is collected with take_output(), while registrations,
 * datagrams and departed peers arrive through the events object passed to each feed(). The channel
 * binding is set before anything is fed, because the signature covers it together with the
 * challenge.
 */
#include "relay_session.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "peer_test_support.hpp"
#include "quorvel/relay/challenge.hpp"
#include "quorvel/relay/upgrade.hpp"

namespace quorvel::peer::detail {
namespace {

using relay::Bytes;
using relay::FrameType;

// Copies what each callback brings, so the checks do not depend on the fed buffer still being
// there.
struct Recorder : RelaySession::Events {
  void registered() override { ++registrations; }
  void datagram(const PublicKey& from, std::span<const std::uint8_t> bytes) override {
    datagrams.emplace_back(from, std::string(bytes.begin(), bytes.end()));
  }
  void peer_gone(const PublicKey& key) override { gone.push_back(key); }
  int registrations = 0;
  std::vector<std::pair<PublicKey, std::string>> datagrams;
  std::vector<PublicKey> gone;
};

Bytes bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}
// The left operand is taken by value, so a chain of frames keeps extending one buffer.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes switching = bytes_of(relay::answer_text(relay::Answer::switching_protocols));
const relay::Challenge challenge = [] {
  relay::Challenge c{};
  // Gives 0, 7, 14 and so on, cut to a byte, so neighbouring bytes differ and a shifted or
  // reordered challenge would not verify.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 7);
  return c;
}();
const relay::ChannelBinding binding = [] {
  relay::ChannelBinding b{};
  b.fill(0x6B);
  return b;
}();
const PublicKey peer_key = testing::key_from(5).public_key();

class RelaySessionTest : public ::testing::Test {
 protected:
  // sodium_init() returns 0 the first time, 1 when the library is already set up and -1 on
  // failure, so both 0 and 1 pass.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  void SetUp() override { session.bind_to(binding); }
  // Must stay declared before `session`, which is constructed from it.
  SecretKey key = testing::key_from(1);
  RelaySession session{key};
  Recorder events;
};

TEST_F(RelaySessionTest, TheUpgradeRequestCarriesTheAccessKeyOnlyWhenThereIsOne) {
  auto with = RelaySession::upgrade_request("relay.test:8443", std::string("k e y"));
  ASSERT_TRUE(with);
  EXPECT_NE(with->find("Host: relay.test:8443\r\n"), std::string::npos);
  EXPECT_NE(with->find("Authorization: Bearer k e y\r\n"), std::string::npos);
  auto without = RelaySession::upgrade_request("relay.test", std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("Authorization"), std::string::npos);
  // A line break in the key would end the header and let the rest be read as further header lines,
  // so no request is made at all. Spaces, as above, go through unchanged.
  EXPECT_FALSE(RelaySession::upgrade_request("relay.test", std::string("line\r\nbreak")));
}

TEST_F(RelaySessionTest, SignsTheChallengeAndItsConnectionThenRegistersAndTakesDatagrams) {
  // The answer and the challenge in one read, as the relay may send them.
  ASSERT_TRUE(session.feed(switching + relay::encode_challenge(challenge), events));
  Bytes reply;
  session.take_output(reply);
  ASSERT_EQ(reply.size(), relay::kFrameHeaderBytes + relay::kKeyBytes + relay::kSignatureBytes);
  EXPECT_EQ(reply[0], static_cast<std::uint8_t>(FrameType::client_auth));
  auto auth = relay::read_client_auth(std::span(reply).subspan(relay::kFrameHeaderBytes));
  ASSERT_TRUE(auth);
  EXPECT_EQ(PublicKey(auth->key), key.public_key());
  // Checked against the same challenge and binding the session was given; a signature over other
  // values would fail here.
  EXPECT_TRUE(relay::verify_client_auth(*auth, challenge, binding));
  // Sending the signature is not enough: the session counts as registered only after the relay's
  // Accepted frame.
  EXPECT_FALSE(session.registered());

  // The rest one byte at a time: the session keeps what it has not yet read.
  auto rest = relay::encode_accepted() +
              relay::encode_recv_datagram(peer_key.bytes(), bytes_of("quic")) +
              relay::encode_keep_alive() + relay::encode_peer_gone(peer_key.bytes());
  // Each feed must succeed even when it ends inside a frame, and a frame split this way must still
  // be reported exactly once.
  for (auto byte : rest) ASSERT_TRUE(session.feed(std::span(&byte, 1), events));
  EXPECT_TRUE(session.registered());
  EXPECT_EQ(events.registrations, 1);
  ASSERT_EQ(events.datagrams.size(), 1u);
  EXPECT_EQ(events.datagrams[0], std::make_pair(peer_key, std::string("quic")));
  EXPECT_EQ(events.gone, std::vector{peer_key});
}

TEST_F(RelaySessionTest, RefusalsAndBrokenFramesEndTheSessionWithTheirError) {
  // Brings a fresh session to the point where it has signed and waits for Accepted, which the
  // out-of-phase cases need.
  auto past_challenge = switching + relay::encode_challenge(challenge);
  struct Case {
    const char* name;
    Bytes bytes;
    EndpointError error;
    std::string detail;
  };
  // The answer without an end has 5000 bytes of filler and no blank line, so the session must give
  // up by itself instead of buffering on.
  const Case cases[] = {
      {"401", bytes_of(relay::answer_text(relay::Answer::unauthorized)),
       EndpointError::relay_unauthorized(), "answered 401"},
      {"503", bytes_of(relay::answer_text(relay::Answer::service_unavailable)),
       EndpointError::relay_refused(), "the relay is full"},
      {"not HTTP", bytes_of("SSH-2.0-OpenSSH\r\n\r\n"), EndpointError::relay_refused(),
       "a malformed upgrade answer"},
      {"an answer without an end",
       bytes_of("HTTP/1.1 101 Switching Protocols\r\n" + std::string(5000, 'a')),
       EndpointError::relay_refused(), "a malformed upgrade answer"},
      {"Refused after the challenge", past_challenge + relay::encode_refused("bad signature"),
       EndpointError::relay_refused(), "refused: bad signature"},
      {"a datagram before Accepted",
       past_challenge + relay::encode_recv_datagram(peer_key.bytes(), bytes_of("x")),
       EndpointError::relay_refused(), "RecvDatagram out of phase"},
      {"a second Challenge", past_challenge + relay::encode_challenge(challenge),
       EndpointError::relay_refused(), "Challenge out of phase"},
      {"an unknown frame type", switching + Bytes{0x7f, 0, 0, 0, 0}, EndpointError::relay_refused(),
       std::string(relay::describe(relay::FrameError::unknown_type))},
  };
  for (const auto& c : cases) {
    SecretKey own = testing::key_from(1);
    RelaySession fresh(own);
    fresh.bind_to(binding);
    Recorder seen;
    auto fed = fresh.feed(c.bytes, seen);
    ASSERT_FALSE(fed) << c.name;
    EXPECT_EQ(fed.error(), c.error) << c.name;
    // Several cases share relay_refused, so only the detail text shows that the intended check
    // caused the end.
    EXPECT_EQ(fresh.detail(), c.detail) << c.name;
    EXPECT_FALSE(fresh.registered()) << c.name;
    // A keep-alive is a valid frame that a registered session takes, so its refusal here comes
    // from the session having ended.
    EXPECT_FALSE(fresh.feed(relay::encode_keep_alive(), seen))
        << c.name << ": nothing after the end";
    EXPECT_TRUE(seen.datagrams.empty()) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::peer::detail
