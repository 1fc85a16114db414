/*
 * Checks that an identity is created once and then reused, that bad stored data and keychain
 * failures give their exact errors, and that a known seed gives its known identifier. Creation and
 * wrong lengths run against the system keychain, under a service name unique to each item. Read
 * and write failures come from a fake keychain that counts store attempts.
 */
#include "agentd/identity/identity.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <uuid/uuid.h>

namespace agentd::identity {
namespace {

using quorvel::keychain::Bytes;
using quorvel::keychain::KeychainFailure;

// A real-keyring item of its own per test, so parallel tests never share one.
struct TestItem {
  TestItem() {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID's text is 36 characters, plus the terminating NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    service = std::string("dev.agent-tessel.test.identity.") + text;
  }
  IdentityItem item() const { return {service, "v1-ed25519-seed"}; }
  std::string service;
};

// A keychain whose writes fail, over an otherwise empty store.
class UnwritableKeychain : public quorvel::keychain::Keychain {
 public:
  std::expected<Bytes, KeychainFailure> read(std::string_view, std::string_view) override {
    return std::unexpected(read_failure);
  }
  std::expected<void, KeychainFailure> store(std::string_view, std::string_view,
                                             const Bytes&) override {
    // Counted before failing, so the tests see attempts, not successful writes.
    ++stores;
    return std::unexpected(KeychainFailure::access_failed);
  }
  // What every read reports. The default leads the loader on to create and store a key; a test
  // changes it to make the read itself fail.
  KeychainFailure read_failure = KeychainFailure::item_not_found;
  int stores = 0;
};

TEST(Identity, CreatedOnceFromTheRandomSourceInTheRealKeyringThenReturnedUnchanged) {
  auto keychain = quorvel::keychain::make_system_keychain();
  TestItem test;
  quorvel::rt::SeededRandom random(5);
  auto first = load_or_create(*keychain, test.item(), random);
  ASSERT_TRUE(first) << first.error().message;
  // The same seed repeats the same bytes, so this second source shows what the loader must have
  // drawn.
  quorvel::rt::SeededRandom same(5);
  SecretKey::Bytes drawn{};
  same.fill(drawn);
  EXPECT_EQ(first->bytes(), drawn);
  // A later run draws nothing: whatever its source, it gets the stored key.
  auto second = load_or_create(*keychain, test.item(), quorvel::rt::system_random());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  auto stored = keychain->read(test.service, "v1-ed25519-seed");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, Bytes(first->bytes().begin(), first->bytes().end()));
}

TEST(Identity, StoredItemOfTheWrongLengthIsAnErrorAndStaysUnchanged) {
  auto keychain = quorvel::keychain::make_system_keychain();
  // One byte short of the 32-byte seed, and the 64 bytes of libsodium's expanded secret key, which
  // must not be cut down to a seed.
  for (std::size_t length : {31u, 64u}) {
    TestItem test;
    const Bytes wrong(length, 0xAB);
    ASSERT_TRUE(keychain->store(test.service, "v1-ed25519-seed", wrong));
    // The second run shows that the first neither repaired nor replaced the item; otherwise it
    // would succeed.
    for (int run = 0; run < 2; ++run) {
      auto result = load_or_create(*keychain, test.item());
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), invalid_length());
    }
    EXPECT_EQ(keychain->read(test.service, "v1-ed25519-seed").value(), wrong);
  }
}

TEST(Identity, KeychainFailuresGiveTheirOwnSentences) {
  UnwritableKeychain unwritable;
  auto not_saved = load_or_create(unwritable);
  ASSERT_FALSE(not_saved);
  EXPECT_EQ(not_saved.error(), save_failed());
  // One attempt: a failed save is not retried.
  EXPECT_EQ(unwritable.stores, 1);

  // The same fake now fails on reading, so its store count carries over and must stay at 1.
  unwritable.read_failure = KeychainFailure::access_failed;
  auto locked = load_or_create(unwritable);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), access_failed());
  EXPECT_EQ(unwritable.stores, 1);  // nothing written after a failed read
}

TEST(IdentityErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<types::TesselError, types::TesselError> table[] = {
      {access_failed(),
       {"identity_error", "Keychain access failed. Unlock your keychain and retry."}},
      {invalid_length(), {"identity_error", "Stored identity has an invalid length."}},
      {save_failed(), {"identity_error", "Could not save network identity in Keychain."}},
  };
  // The code is compared apart from the message, and a mismatch in it prints the sentence to tell
  // which row failed.
  for (const auto& [built, expected] : table) {
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

TEST(Identity, KnownSecretKeyGivesItsKnownIdentifier) {
  // RFC 8032, section 7.1, test 1.
  // Not formattable, not even with fmt's range formatting in sight: no log record can
  // name the key.
  static_assert(!fmt::is_formattable<SecretKey>::value);
  SecretKey::Bytes bytes{};
  const char* hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Two hex digits make one byte: for i = 0 the pair "9d" gives 157, and for i = 1 the pair
    // starts at offset 2, "61", giving 97.
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  EXPECT_EQ(endpoint_id(SecretKey(bytes)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

}  // namespace
}  // namespace agentd::identity
