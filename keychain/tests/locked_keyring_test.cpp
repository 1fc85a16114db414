// Run under testing/with-private-keyring: the login keyring is this test's own to lock.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvel/keychain/keychain.hpp"
#include "quorvel/keychain/testing.hpp"

namespace quorvel::keychain {
namespace {

TEST(LockedKeyring, AStoredItemIsAnAccessFailureNeverAMissingItemUntilUnlocked) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  auto keychain = make_system_keychain();
  const auto service = testing::unique_service();
  const Bytes stored = {7, 0, 9};
  ASSERT_TRUE(keychain->store(service, "account", stored));

  const auto locked = testing::lock_login_keyring(bus);
  ASSERT_TRUE(locked) << locked.error();
  // No prompt can show on this bus, so the lookup's unlock is dismissed at once. The item
  // is there, locked: a caller taking it for missing would create a new one.
  auto read = keychain->read(service, "account");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), KeychainFailure::access_failed);
  // A missing item stays missing, so a first start can still create it once unlocked.
  EXPECT_EQ(keychain->read(service, "other").error(), KeychainFailure::item_not_found);
  auto refused = keychain->store(service, "account", Bytes{1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KeychainFailure::access_failed);

  const auto unlocked = testing::unlock_login_keyring(bus);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_EQ(keychain->read(service, "account").value(), stored);
}

}  // namespace
}  // namespace quorvel::keychain
