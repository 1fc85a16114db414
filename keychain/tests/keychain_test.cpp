/*
 * Takes one item through the system keychain from missing to stored to replaced, reading it back
 * after each step. It needs a running, unlocked secret store.
 */
#include "quorvel/keychain/keychain.hpp"
#include "quorvel/keychain/testing.hpp"

#include <gtest/gtest.h>

namespace quorvel::keychain {
namespace {

TEST(SystemKeychain, MissingItemThenStoredBytesThenReplaced) {
  auto keychain = make_system_keychain();
  const auto service = testing::unique_service();
  auto missing = keychain->read(service, "account");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KeychainFailure::item_not_found);

  const Bytes binary = {0x00, 0xFF, 0x10, 0x00, 0x7F};  // NUL bytes and non-UTF-8 survive
  ASSERT_TRUE(keychain->store(service, "account", binary));
  EXPECT_EQ(keychain->read(service, "account").value(), binary);
  // Same service, other account: both must match.
  EXPECT_EQ(keychain->read(service, "other").error(), KeychainFailure::item_not_found);

  const Bytes replacement = {1, 2, 3};
  // The replacement is shorter, three bytes after five, so leftover old data would show.
  ASSERT_TRUE(keychain->store(service, "account", replacement));
  EXPECT_EQ(keychain->read(service, "account").value(), replacement);
}

}  // namespace
}  // namespace quorvel::keychain
