#include "quorvel/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <uuid/uuid.h>

namespace quorvel::keychain {
namespace {

// A service name of its own per run, so reruns against one keyring never collide.
std::string unique_service() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string("dev.agent-tessel.test.") + text;
}

TEST(SystemKeychain, MissingItemThenStoredBytesThenReplaced) {
  auto keychain = make_system_keychain();
  const auto service = unique_service();
  auto missing = keychain->read(service, "account");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), KeychainFailure::item_not_found);

  const Bytes binary = {0x00, 0xFF, 0x10, 0x00, 0x7F};  // NUL bytes and non-UTF-8 survive
  ASSERT_TRUE(keychain->store(service, "account", binary));
  EXPECT_EQ(keychain->read(service, "account").value(), binary);
  EXPECT_EQ(keychain->read(service, "other").error(), KeychainFailure::item_not_found);

  const Bytes replacement = {1, 2, 3};
  ASSERT_TRUE(keychain->store(service, "account", replacement));
  EXPECT_EQ(keychain->read(service, "account").value(), replacement);
}

}  // namespace
}  // namespace quorvel::keychain
