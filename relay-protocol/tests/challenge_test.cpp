#include <gtest/gtest.h>

#include <cstring>

#include <sodium.h>

#include "quorvel/relay/challenge.hpp"

namespace quorvel::relay {
namespace {

class RelayChallenge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_sodium()); }

  static std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(fill);
    return seed;
  }
};

TEST_F(RelayChallenge, TheSignatureCoversTheContextAndTheChallenge) {
  Challenge challenge = random_challenge();
  const auto auth = sign_challenge(seed_of(7), challenge);

  // Checked against libsodium directly over the bytes written out by hand.
  std::string message = "quorvel-relay/1 challenge";
  message.append(reinterpret_cast<const char*>(challenge.data()), challenge.size());
  ASSERT_EQ(message.size(), 57u);
  EXPECT_EQ(crypto_sign_verify_detached(auth.signature.data(),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), auth.key.data()),
            0);
  unsigned char expected_key[32], secret[64];
  crypto_sign_seed_keypair(expected_key, secret, seed_of(7).data());
  EXPECT_EQ(std::memcmp(expected_key, auth.key.data(), 32), 0);
  EXPECT_TRUE(verify_client_auth(auth, challenge));
}

TEST_F(RelayChallenge, AClientThatCannotSignForItsKeyIsRefused) {
  const Challenge challenge = random_challenge();
  const auto mine = sign_challenge(seed_of(1), challenge);
  const auto other = sign_challenge(seed_of(2), challenge);

  struct Case {
    const char* name;
    ClientAuth auth;
    Challenge challenge;
  };
  ClientAuth flipped = mine;
  flipped.signature[10] ^= 0x01;
  ClientAuth borrowed_key = other;  // another client's key with my signature
  borrowed_key.signature = mine.signature;
  ClientAuth zero_signature = mine;
  zero_signature.signature.fill(0);
  Challenge stale = challenge;
  stale[0] ^= 0xFF;
  const Case cases[] = {
      {"a flipped signature bit", flipped, challenge},
      {"the key of another", borrowed_key, challenge},
      {"a zero signature", zero_signature, challenge},
      {"a signature over another challenge", mine, stale},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_client_auth(c.auth, c.challenge)) << c.name;
}

TEST_F(RelayChallenge, ChallengesAreFresh) {
  EXPECT_NE(random_challenge(), random_challenge());
}

}  // namespace
}  // namespace quorvel::relay
