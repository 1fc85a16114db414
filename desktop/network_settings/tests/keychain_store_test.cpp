// Against the real keyring of the test session (scripts/with-test-session), each test
// under a service name of its own.

#include <gtest/gtest.h>

#include <uuid/uuid.h>

#include <cstdio>
#include <string>

#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"

namespace agent_tessel_desktop_lib::network_settings {
namespace {

using quorvel::keychain::Bytes;
using quorvel::keychain::KeychainFailure;

// Gives each test a keychain item under a random service name, so tests neither see each other's
// items nor touch the application's own.
class RelayItem : public ::testing::Test {
 protected:
  RelayItem() : keychain_(quorvel::keychain::make_system_keychain()) {
    uuid_t id;
    uuid_generate_random(id);
    // A UUID in text form takes 36 characters, and uuid_unparse_lower adds a terminating zero,
    // hence 37.
    char text[37];
    uuid_unparse_lower(id, text);
    service_ = std::string("dev.agent-tessel.test.relay.") + text;
  }

  SettingsItem item() const { return SettingsItem{service_, "private-relay-v1"}; }

  // Writes raw text straight to the item, bypassing save, so a test can store data that to_text
  // would never produce.
  void plant(const std::string& text) {
    ASSERT_TRUE(keychain_->store(service_, "private-relay-v1", Bytes(text.begin(), text.end())));
  }

  // The item's data as another client of the secret store reads it.
  std::string read_with_secret_tool() const {
    // The single quotes suffice for the shell because the service name is a fixed prefix followed
    // by hexadecimal digits and hyphens.
    const std::string command =
        "secret-tool lookup service '" + service_ + "' account private-relay-v1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  }

  std::unique_ptr<quorvel::keychain::Keychain> keychain_;
  std::string service_;
};

// The second read still finds no item, which shows that load answered the defaults without storing
// them.
TEST_F(RelayItem, MissingItemLoadsTheDefaultsAndWritesNothing) {
  EXPECT_EQ(load(*keychain_, item()).value(), StoredNetwork::defaults());
  EXPECT_EQ(keychain_->read(service_, "private-relay-v1").error(), KeychainFailure::item_not_found);
}

// Reading through a separate program checks the exact stored bytes, which a round trip through
// load alone would not. The second save uses the same item, so it must replace the first text, and
// its missing key must be written as null.
TEST_F(RelayItem, SaveCreatesThenReplacesTheTextByteForByte) {
  const StoredNetwork first{true, "https://relay.example/", "key é"};
  ASSERT_TRUE(save(*keychain_, first, item()));
  EXPECT_EQ(read_with_secret_tool(),
            R"({"enabled":true,"relay_url":"https://relay.example/","access_key":"key é"})");
  EXPECT_EQ(load(*keychain_, item()).value(), first);

  const StoredNetwork second{false, "https://other.example/", std::nullopt};
  ASSERT_TRUE(save(*keychain_, second, item()));
  EXPECT_EQ(read_with_secret_tool(),
            R"({"enabled":false,"relay_url":"https://other.example/","access_key":null})");
  EXPECT_EQ(load(*keychain_, item()).value(), second);
}

// Text that cannot be read as a record gives the credential error, while a readable but enabled
// record with a bad URL gives invalid_network. The same kind of URL in a disabled record loads
// unchanged, without gaining a trailing slash, and its unknown key is ignored.
TEST_F(RelayItem, PlantedItems) {
  struct Case {
    const char* name;
    std::string data;
    agentd::types::Result<StoredNetwork> expected;
  };
  const Case cases[] = {
      {"empty object", "{}", std::unexpected(credential_error())},
      {"duplicate key", R"({"enabled":false,"relay_url":"https://r.example/","enabled":false})",
       std::unexpected(credential_error())},
      {"trailing text", R"({"enabled":false,"relay_url":"https://r.example/"} trailing)",
       std::unexpected(credential_error())},
      {"invalid UTF-8", "{\"enabled\":false,\"relay_url\":\"\xFF\"}",
       std::unexpected(credential_error())},
      {"array form", R"([true,"https://r.example/","key"])",
       StoredNetwork{true, "https://r.example/", "key"}},
      {"enabled with http", R"({"enabled":true,"relay_url":"http://r.example/"})",
       std::unexpected(invalid_network())},
      {"disabled with http keeps the URL as stored",
       R"({"enabled":false,"relay_url":"http://r.example","unknown":true})",
       StoredNetwork{false, "http://r.example", std::nullopt}},
  };
  // All cases share one item, so each plant replaces the text of the case before it.
  for (const auto& c : cases) {
    plant(c.data);
    EXPECT_EQ(load(*keychain_, item()), c.expected) << c.name;
  }
}

// A secret store that refuses every call, as a locked or unreachable one does.
class RefusingKeychain final : public quorvel::keychain::Keychain {
 public:
  // Answers access_failed and not item_not_found, because load would turn the latter into the
  // defaults and the test would see no error.
  std::expected<Bytes, KeychainFailure> read(std::string_view, std::string_view) override {
    return std::unexpected(KeychainFailure::access_failed);
  }
  std::expected<void, KeychainFailure> store(std::string_view, std::string_view,
                                             const Bytes&) override {
    return std::unexpected(KeychainFailure::access_failed);
  }
};

// Neither call names an item, so both use the default argument; which item that is does not
// matter, since this keychain refuses them all.
TEST(RefusedStore, LoadAndSaveAnswerTheCredentialError) {
  RefusingKeychain keychain;
  EXPECT_EQ(load(keychain).error(), credential_error());
  EXPECT_EQ(save(keychain, StoredNetwork::defaults()).error(), credential_error());
}

// Compares whole error values, where the table in the errors test compares code and message one by
// one.
TEST(Errors, FixedSentences) {
  EXPECT_EQ(credential_error(),
            agentd::types::TesselError::create("credential_error",
                                               "无法访问系统中继凭据，请解锁钥匙串后重试。"));
  EXPECT_EQ(invalid_network(), agentd::types::TesselError::create(
                                   "invalid_network", "请输入有效的 HTTPS 中继地址与访问密钥。"));
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::network_settings
