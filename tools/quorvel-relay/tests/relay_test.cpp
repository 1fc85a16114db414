/*
 * Starts the relay binary as a separate process and drives it with TLS clients, checking what the
 * clients receive and what the relay logs. A client passes through stages: it connects, asks for
 * an HTTP upgrade answered with 101, signs the relay's challenge to register its key, then
 * exchanges frames addressed by key. Several tests break one stage and then show that the relay
 * still serves others. Client objects own their connections, so destroying one is how a test makes
 * a client leave; effects the relay shows only later are awaited with a time limit.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "quorvel/relay/challenge.hpp"
#include "quorvel/relay/upgrade.hpp"
#include "quorvel/sys/testing.hpp"
#include "relay_fixture.hpp"

namespace quorvel::relay_testing {
namespace {

using namespace std::chrono_literals;
using relay::FrameType;

// Copies the datagram out of a received frame and, if source is not null, stores the sender's key
// there. A payload that does not parse gives an empty vector and leaves source untouched, so
// compare with a non-empty datagram to notice a failed read.
std::vector<std::uint8_t> datagram_of(const relay::Frame& frame, relay::PublicKey* source) {
  const auto read = relay::read_datagram(frame.payload);
  if (!read) return {};
  if (source) *source = read->key;
  return {read->datagram.begin(), read->datagram.end()};
}

TEST_F(RelayTest, TwoClientsExchangeDatagramsBothWays) {
  start_relay();
  const auto alice_id = TestIdentity::from_seed_byte(1);
  const auto bob_id = TestIdentity::from_seed_byte(2);
  auto alice = registered(alice_id);
  auto bob = registered(bob_id);

  // The round number makes each payload different, so a datagram left over from an earlier round
  // fails the comparison.
  for (int round = 0; round < 20; ++round) {
    const auto to_bob = bytes(fmt::format("quic packet {} for bob", round));
    ASSERT_TRUE(alice.send_datagram(bob_id.key, to_bob));
    auto frame = bob.read_frame(10s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, FrameType::recv_datagram);
    relay::PublicKey source{};
    EXPECT_EQ(datagram_of(*frame, &source), to_bob);
    EXPECT_EQ(source, alice_id.key);

    const auto to_alice = bytes(fmt::format("answer {}", round));
    ASSERT_TRUE(bob.send_datagram(alice_id.key, to_alice));
    frame = alice.read_frame(10s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->type, FrameType::recv_datagram);
    // source still holds alice's key from the first direction, so the check for bob's key passes
    // only if this call overwrites it.
    EXPECT_EQ(datagram_of(*frame, &source), to_alice);
    EXPECT_EQ(source, bob_id.key);
  }
  // The largest datagram goes through whole.
  const std::vector<std::uint8_t> largest(relay::kMaxDatagramBytes, 0x5C);
  ASSERT_TRUE(alice.send_datagram(bob_id.key, largest));
  const auto frame = bob.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(datagram_of(*frame, nullptr), largest);
}

TEST_F(RelayTest, ANewerRegistrationOfAKeyReplacesTheOlder) {
  start_relay();
  const auto alice_id = TestIdentity::from_seed_byte(1);
  const auto bob_id = TestIdentity::from_seed_byte(2);
  auto old_alice = registered(alice_id);
  auto new_alice = registered(alice_id);
  auto bob = registered(bob_id);

  EXPECT_TRUE(old_alice.closed_within(10s));
  ASSERT_TRUE(bob.send_datagram(alice_id.key, bytes("to the newer")));
  const auto frame = new_alice.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(datagram_of(*frame, nullptr), bytes("to the newer"));

  // The older one's end, over once it was closed, did not unregister the newer.
  ASSERT_TRUE(bob.send_datagram(alice_id.key, bytes("still there")));
  const auto again = new_alice.read_frame(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, FrameType::recv_datagram);
}

TEST_F(RelayTest, AClientThatCannotSignForItsKeyIsRefused) {
  start_relay();
  const auto mine = TestIdentity::from_seed_byte(1);
  const auto other = TestIdentity::from_seed_byte(2);
  struct Case {
    const char* name;
    // Gets the connection's own challenge, so a case can start from a proper signature and spoil
    // one thing.
    std::function<relay::Bytes(const RelayClient&, const relay::Challenge&)> answer;
    std::string reason;
  };
  const Case cases[] = {
      {"a flipped signature bit",
       [&](const RelayClient& client, const relay::Challenge& c) {
         auto auth = client.sign(mine, c);
         // Flips a single bit. Key and length stay right, which leaves the signature check as the
         // only ground for refusal.
         auth.signature[3] ^= 0x10;
         return relay::encode_client_auth(auth.key, auth.signature);
       },
       "bad signature"},
      {"the key of another",
       [&](const RelayClient& client, const relay::Challenge& c) {
         const auto auth = client.sign(mine, c);
         // The signature is valid for the key of mine, but the frame names the key of other,
         // against which it must fail.
         return relay::encode_client_auth(other.key, auth.signature);
       },
       "bad signature"},
      {"a signature over another challenge",
       [&](const RelayClient& client, const relay::Challenge& c) {
         auto stale = c;
         // The right key signs, but over bytes that differ in one bit from what the relay sent on
         // this connection.
         stale[31] ^= 1;
         const auto auth = client.sign(mine, stale);
         return relay::encode_client_auth(auth.key, auth.signature);
       },
       "bad signature"},
      {"a short ClientAuth",
       [&](const RelayClient&, const relay::Challenge&) {
         // The expected reason names the length and not the signature, so the size of the payload
         // has to be judged first.
         return relay::encode_frame(FrameType::client_auth, relay::Bytes(95, 1));
       },
       "wrong length"},
  };
  for (const auto& c : cases) {
    // A refusal ends the connection, so each case needs a new one with its own challenge.
    auto client = connect();
    const auto challenge = client.challenge();
    ASSERT_TRUE(challenge) << c.name << ": " << challenge.error();
    ASSERT_TRUE(client.send_plain(c.answer(client, *challenge))) << c.name;
    const auto verdict = client.read_frame(10s);
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_EQ(verdict->type, FrameType::refused) << c.name;
    // The client has to learn the reason before the connection ends, so the frame is read first
    // and the close awaited after it.
    EXPECT_EQ(relay::read_refused(verdict->payload), c.reason) << c.name;
    EXPECT_TRUE(client.closed_within(10s)) << c.name;
  }
  // None of them registered: a datagram to the key finds nobody.
  auto probe = registered(TestIdentity::from_seed_byte(3));
  // The probe registers a third key, so it does not itself put the key of mine into the registry.
  ASSERT_TRUE(probe.send_datagram(mine.key, bytes("x")));
  const auto gone = probe.read_frame(10s);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, FrameType::peer_gone);
}

// A relay the victim dials passes another relay's challenge on to the victim and sends the
// victim's answer there, to register as the victim: the answer proves the key only on the
// connection it was made for.
TEST_F(RelayTest, AProofMadeOnAnotherRelaysConnectionIsRefused) {
  start_relay();
  // Port 0 lets the system pick a free port, so both relays can run side by side.
  auto other_relay = RelayProcess::start(QUORVEL_RELAY_BINARY, folder_,
                                         relay_arguments(certificates_, "127.0.0.1:0"));
  ASSERT_TRUE(other_relay) << other_relay.error();
  const auto victim_id = TestIdentity::from_seed_byte(1);
  auto victim = RelayClient::connect(other_relay->port(), certificates_.ca_file);
  ASSERT_TRUE(victim) << victim.error();
  ASSERT_EQ(victim->upgrade(), 101);

  auto impostor = connect();
  const auto challenge = impostor.challenge();
  ASSERT_TRUE(challenge) << challenge.error();
  // The challenge is the impostor's, but sign runs on the victim's client, which ties the proof to
  // the victim's connection to the other relay. Key and challenge both match, so only the
  // connection can make the signature fail.
  const auto passed_on = victim->sign(victim_id, *challenge);
  ASSERT_TRUE(impostor.send_plain(relay::encode_client_auth(passed_on.key, passed_on.signature)));
  const auto verdict = impostor.read_frame(10s);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->type, FrameType::refused);
  EXPECT_EQ(relay::read_refused(verdict->payload), "bad signature");
  EXPECT_TRUE(impostor.closed_within(10s));

  // The victim's own answer on its own connection still registers it.
  auto direct = connect();
  // The same identity succeeds here, which rules out the key itself as the cause of the refusal
  // above.
  EXPECT_EQ(direct.register_as(victim_id), "");
  EXPECT_EQ(other_relay->stop(), 0) << other_relay->output();
}

TEST_F(RelayTest, AccessKeysAdmitOnlyTheirHoldersAndNeverReachTheLog) {
  const std::string key_file = (folder_ / "access-keys").string();
  const std::string first = "first-access-key-7d1c9";
  const std::string second = "second key with spaces 55e0";
  { std::ofstream(key_file) << first << "\n\n" << second << "\n"; }
  // The stream's scope has ended, so the file is complete when the relay reads it. It has a blank
  // line between the keys, and one key contains spaces; both keys must still be admitted.
  start_relay({"--access-key-file", key_file});
  struct Case {
    const char* name;
    std::optional<std::string> token;
    int status;
  };
  const Case cases[] = {
      {"no token", std::nullopt, 401},
      {"a wrong token", "wrong-access-key-0000", 401},
      {"a prefix of a key", first.substr(0, 10), 401},
      {"the first key", first, 101},
      {"the second key", second, 101},
  };
  for (const auto& c : cases) {
    auto client = connect();
    const auto status =
        client.upgrade(c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
    EXPECT_EQ(status, c.status) << c.name;
    if (c.status != 101) {
      EXPECT_TRUE(client.closed_within(10s)) << c.name;
    }
  }
  // A registered holder relays as any other.
  auto alice = connect();
  ASSERT_EQ(alice.register_as(TestIdentity::from_seed_byte(1), first), "");
  // Sending to its own key lets a single client show that relaying works.
  ASSERT_TRUE(alice.send_datagram(TestIdentity::from_seed_byte(1).key, bytes("to myself")));
  ASSERT_TRUE(alice.read_frame(10s));

  // Stopping the relay before reading its output includes the lines it writes up to its exit.
  ASSERT_EQ(relay_->stop(), 0);
  const auto output = relay_->output();
  relay_.reset();
  // Without this check an empty log would pass the search below.
  EXPECT_NE(output.find("refused the upgrade"), std::string::npos) << output;
  // The ten-character prefix also catches a key that is logged cut short, and the scheme word
  // catches a logged header even if the token after it is left out.
  for (const auto& secret : {first, second, std::string("wrong-access-key-0000"),
                             first.substr(0, 10), std::string("Bearer")}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "the log holds " << secret;
  }
}

TEST_F(RelayTest, BadUpgradeRequestsAreAnsweredAndClosed) {
  start_relay();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Leaves out the closing blank line, so that a case can add a header of its own before ending
  // the request.
  const std::string good_headers =
      "Host: localhost\r\nConnection: Upgrade\r\nUpgrade: quorvel-relay/2\r\n";
  // The explicit length in the first case keeps its leading zero byte, which would otherwise end
  // the string at once: 3 control bytes, 7 letters and 4 line-end bytes make 14. The last case
  // sends no blank line to end its headers, so 431 has to come from the size alone.
  const Case cases[] = {
      {"garbage", std::string("\x00\x01\x02garbage\r\n\r\n", 14), 400},
      {"another path", "GET / HTTP/1.1\r\n" + good_headers + "\r\n", 404},
      {"another method", "PUT /quorvel-relay HTTP/1.1\r\n" + good_headers + "\r\n", 405},
      {"no Upgrade", "GET /quorvel-relay HTTP/1.1\r\nHost: localhost\r\n\r\n", 426},
      {"the previous version",
       "GET /quorvel-relay HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\n"
       "Upgrade: quorvel-relay/1\r\n\r\n",
       426},
      {"a body", "GET /quorvel-relay HTTP/1.1\r\n" + good_headers + "Content-Length: 2\r\n\r\nhi",
       400},
      {"over 4,096 bytes", "GET /quorvel-relay HTTP/1.1\r\nX-Big: " + std::string(5000, 'b'), 431},
  };
  for (const auto& c : cases) {
    auto client = connect();
    ASSERT_TRUE(client.send_plain(c.request)) << c.name;
    EXPECT_EQ(client.read_answer(10s), c.status) << c.name;
    EXPECT_TRUE(client.closed_within(10s)) << c.name;
  }
  // After all that the relay still serves.
  auto alice = registered(TestIdentity::from_seed_byte(1));
  EXPECT_FALSE(alice.closed());
}

TEST_F(RelayTest, BrokenFramesEndOnlyTheirConnection) {
  start_relay();
  const auto bob_id = TestIdentity::from_seed_byte(2);
  auto bob = registered(bob_id);
  struct Case {
    const char* name;
    relay::Bytes bytes;
    // True when the frame itself is at fault, so the client registers first; false when the fault
    // is sending a frame too early.
    bool register_first;
  };
  // A type byte and a big-endian length of 0x00010001, which is 65,537, one over the limit. No
  // payload follows, so the relay has to close on the length alone.
  relay::Bytes oversized = {0x10, 0x00, 0x01, 0x00, 0x01};
  const Case cases[] = {
      {"a payload over 65,536 bytes", oversized, true},
      {"an unknown type", {0x30, 0, 0, 0, 0}, true},
      {"a SendDatagram without a datagram",
       relay::encode_frame(FrameType::send_datagram, relay::Bytes(32, 1)), true},
      {"a frame the relay only sends", relay::encode_accepted(), true},
      {"a SendDatagram before ClientAuth", relay::encode_send_datagram(bob_id.key, bytes("x")),
       false},
      {"a KeepAlive before ClientAuth", relay::encode_keep_alive(), false},
  };
  for (const auto& c : cases) {
    auto client = connect();
    if (c.register_first) {
      ASSERT_EQ(client.register_as(TestIdentity::from_seed_byte(7)), "") << c.name;
    } else {
      ASSERT_EQ(client.upgrade(), 101) << c.name;
    }
    ASSERT_TRUE(client.send_plain(c.bytes)) << c.name;
    EXPECT_TRUE(client.closed_within(10s)) << c.name;
  }
  // bob was registered before the first broken frame. The datagram to its own key shows that it
  // can still be reached, not merely that its connection is open.
  EXPECT_FALSE(bob.closed());
  ASSERT_TRUE(bob.send_datagram(bob_id.key, bytes("still served")));
  const auto frame = bob.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::recv_datagram);
}

TEST_F(RelayTest, ATlsErrorOnOneClientEndsOnlyThatClient) {
  start_relay();
  const auto bob_id = TestIdentity::from_seed_byte(2);
  auto bob = registered(bob_id);
  auto broken = registered(TestIdentity::from_seed_byte(1));
  // An application-data record whose contents fail decryption.
  const std::uint8_t record[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,
                                 9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21,
                                 22,   23,   24,   25,   26,   27, 28, 29, 30, 31, 32};
  // Writes to the socket directly, past the client's TLS layer. The header gives type 0x17,
  // version 0x0303 and length 0x0020, which is 32 and matches the bytes 1 to 32 after it. The
  // record is therefore complete, and the relay fails to decrypt it instead of waiting for more.
  ASSERT_EQ(::send(broken.fd(), record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
  EXPECT_TRUE(broken.closed_within(10s));
  ASSERT_TRUE(bob.send_datagram(bob_id.key, bytes("unaffected")));
  const auto frame = bob.read_frame(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::recv_datagram);
}

TEST_F(RelayTest, TheClientLimitIsAnsweredWith503) {
  start_relay({"--max-clients", "2"});
  auto first = registered(TestIdentity::from_seed_byte(1));
  auto second = registered(TestIdentity::from_seed_byte(2));
  auto third = connect();
  EXPECT_EQ(third.upgrade(), 503);
  EXPECT_TRUE(third.closed_within(10s));
  // A client leaving makes room.
  { auto gone = std::move(first); }
  // The relay notices the departure in its own time, so the upgrade is retried. Each try uses a
  // temporary client that is gone before the next.
  EXPECT_TRUE(sys::testing::eventually([&] { return connect().upgrade() == 101; }, 10s));
}

// An attack refused thousands of times costs the log a line per interval, not one per
// refusal: refused upgrades are summed per source.
TEST_F(RelayTest, RefusedUpgradesAreSummedPerSourceAndInterval) {
  const std::string key_file = (folder_ / "access-keys").string();
  { std::ofstream(key_file) << "the-only-access-key-31f0\n"; }
  start_relay({"--access-key-file", key_file});
  constexpr int kRefused = 40;
  for (int i = 0; i < kRefused; ++i) {
    auto client = RelayClient::connect(relay_->port(), certificates_.ca_file,
                                       i % 4 == 0 ? "127.0.0.3" : "127.0.0.2");
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ(client->upgrade("a-wrong-key"), 401);
  }
  // What the summaries so far count per source (the refusals may straddle two intervals).
  const auto summed = [&] {
    // Starts empty and reads the whole output again on each call, so polling does not count a
    // summary twice.
    std::map<std::string, int> from;
    const auto output = relay_->output();
    const std::regex summary_line("refused \\d+ upgrades?: ([^\\n]*)");
    const std::regex per_source("(\\d+) from ([0-9.]+) \\(401 x\\d+\\)");
    for (auto line = std::sregex_iterator(output.begin(), output.end(), summary_line);
         line != std::sregex_iterator(); ++line) {
      // The inner iterator points into the string it searches, so the captured text needs a named
      // copy that outlives the loop.
      const std::string sources = (*line)[1];
      for (auto it = std::sregex_iterator(sources.begin(), sources.end(), per_source);
           it != std::sregex_iterator(); ++it) {
        // Adds instead of assigning: 30 refusals split as 22 and 8 over two summaries still give
        // 30.
        from[(*it)[2]] += std::stoi((*it)[1]);
      }
    }
    return from;
  };
  const std::map<std::string, int> expected = {{"127.0.0.2", 30}, {"127.0.0.3", 10}};
  // A summary is written per interval, so the log is polled. Equality also fails if a refusal is
  // counted twice.
  EXPECT_TRUE(sys::testing::eventually([&] { return summed() == expected; }, 30s))
      << relay_->output();
  // Each source's first refusal of an interval has a line of its own, no other.
  const auto output = relay_->output();
  std::size_t lines = 0;
  for (auto at = output.find("refused the upgrade of"); at != std::string::npos;
       at = output.find("refused the upgrade of", at + 1)) {
    ++lines;
  }
  // Two sources times at most two intervals make 4, where a line per refusal would make 40.
  EXPECT_LE(lines, 4u) << "a line per refusal";
}

// One source (one address, or devices behind one NAT) gets a generous share of the clients,
// never all of them: a relay without access keys stays open to everyone else.
TEST_F(RelayTest, OneSourceHoldsOnlyItsShareOfTheClients) {
  constexpr int kMaxClients = 100;
  constexpr int kDefaultShare = 64;
  start_relay({"--max-clients", std::to_string(kMaxClients)});
  // Keeps the accepted connections open; if they were dropped, their places would come free and
  // the share would not fill.
  std::vector<RelayClient> crowd;
  std::optional<int> refused_status;
  for (int i = 0; i < kMaxClients && !refused_status; ++i) {
    auto client = RelayClient::connect(relay_->port(), certificates_.ca_file, "127.0.0.2");
    ASSERT_TRUE(client) << client.error();
    const auto status = client->upgrade();
    ASSERT_TRUE(status) << "no answer to upgrade " << i + 1;
    if (*status != 101) {
      refused_status = status;
      break;
    }
    crowd.push_back(std::move(*client));
  }
  // Upgrades 1 to 64 are accepted and the 65th is refused while 36 of the 100 places are still
  // free, so the 503 comes from the share and not from the total limit.
  EXPECT_EQ(crowd.size(), static_cast<std::size_t>(kDefaultShare));
  EXPECT_EQ(refused_status, 503);
  // Another source still gets in, and the crowd's source once one of it leaves.
  auto other = RelayClient::connect(relay_->port(), certificates_.ca_file, "127.0.0.3");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->upgrade(), 101);
  // Destroys one client, leaving 63 and so one place for this source once the relay has noticed.
  crowd.pop_back();
  EXPECT_TRUE(sys::testing::eventually(
      [&] {
        auto again = RelayClient::connect(relay_->port(), certificates_.ca_file, "127.0.0.2");
        return again && again->upgrade() == 101;
      },
      10s));
}

}  // namespace
}  // namespace quorvel::relay_testing
