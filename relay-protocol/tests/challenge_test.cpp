/*
 * Tests the proof a client gives that it holds its key: a signature over a fixed text, the relay's
 * challenge and the channel binding. One test rebuilds the signed bytes by hand and checks them
 * with libsodium, one alters a single input at a time and expects a refusal, and one checks that
 * challenges differ.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <sodium.h>

#include "quorvel/relay/challenge.hpp"

namespace quorvel::relay {
namespace {

class RelayChallenge : public ::testing::Test {
 protected:
  // Runs before each test, since the helpers under test and the direct libsodium calls need the
  // library initialised.
  void SetUp() override { ASSERT_TRUE(init_sodium()); }

  static std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return seed;
  }
  static ChannelBinding binding_of(std::uint8_t fill) {
    ChannelBinding binding;
    binding.fill(fill);
    return binding;
  }
};

TEST_F(RelayChallenge, TheSignatureCoversTheContextTheChallengeAndTheChannelBinding) {
  Challenge challenge = random_challenge();
  const auto binding = binding_of(0x3C);
  const auto auth = sign_challenge(seed_of(7), challenge, binding);

  // Checked against libsodium directly over the bytes written out by hand.
  std::string message = "quorvel-relay/2 challenge";
  message.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  message.append(32, '\x3C');
  // 25 bytes of text, 32 of challenge and 32 of binding make 89. A change to any length stops the
  // test here.
  ASSERT_EQ(message.size(), 89u);
  EXPECT_EQ(crypto_sign_verify_detached(auth.signature.data(),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), auth.key.data()),
            0);
  unsigned char expected_key[32], secret[64];
  // Derives the key pair from the same seed without sign_challenge, so the key in the answer has a
  // separate check.
  crypto_sign_seed_keypair(expected_key, secret, seed_of(7).data());
  EXPECT_EQ(std::memcmp(expected_key, auth.key.data(), 32), 0);
  EXPECT_TRUE(verify_client_auth(auth, challenge, binding));
}

TEST_F(RelayChallenge, AClientThatCannotSignForItsKeyIsRefused) {
  const Challenge challenge = random_challenge();
  const auto binding = binding_of(1);
  const auto mine = sign_challenge(seed_of(1), challenge, binding);
  const auto other = sign_challenge(seed_of(2), challenge, binding);

  struct Case {
    const char* name;
    ClientAuth auth;
    Challenge challenge;
    ChannelBinding binding;
  };
  ClientAuth flipped = mine;
  flipped.signature[10] ^= 0x01;
  ClientAuth borrowed_key = other;  // another client's key with my signature
  borrowed_key.signature = mine.signature;
  ClientAuth zero_signature = mine;
  zero_signature.signature.fill(0);
  Challenge stale = challenge;
  stale[0] ^= 0xFF;
  // Each case changes one thing against the valid answer. The last keeps signature and challenge
  // but verifies with binding 2, where binding 1 was signed.
  const Case cases[] = {
      {"a flipped signature bit", flipped, challenge, binding},
      {"the key of another", borrowed_key, challenge, binding},
      {"a zero signature", zero_signature, challenge, binding},
      {"a signature over another challenge", mine, stale, binding},
      {"a signature made on another connection", mine, challenge, binding_of(2)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_client_auth(c.auth, c.challenge, c.binding)) << c.name;
  }
}

TEST_F(RelayChallenge, ChallengesAreFresh) {
  // Two random 32-byte values are equal with a chance of about 1 in 2^256, so a failure means the
  // source is not random.
  EXPECT_NE(random_challenge(), random_challenge());
}

}  // namespace
}  // namespace quorvel::relay
