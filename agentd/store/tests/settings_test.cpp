/*
 * Covers the two values the store keeps in its metadata table: the settings, and the addresses the
 * network endpoint was bound to. Saving is checked by reading the raw text back; reading is
 * checked by planting text directly and asking the store for it. Both readers are strict and
 * answer malformed text with the storage error, while a missing row gives a default name or none.
 * Address rules are applied on reading, not on saving.
 */
#include "agentd/types/error.hpp"
#include "store_fixture.hpp"

namespace agentd::store {
namespace {

using test_support::FailsWith;
using test_support::IsNone;
using test_support::RawDb;
using test_support::Succeeds;
using types::storage_error;

class SettingsTest : public test_support::StoreTest {
 protected:
  // Writes a metadata row behind the store's back. Values are bound, not spliced into the SQL, so
  // quotes in the JSON need no escaping, and replacing lets a loop rewrite the same key while a
  // store stays open.
  void seed_setting(const std::string& key, const std::string& value) {
    RawDb raw(file());
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw.get(), "INSERT OR REPLACE INTO metadata(key,value) VALUES(?1,?2)", -1,
                       &statement, nullptr);
    // A length of -1 reads up to the first NUL, and SQLITE_TRANSIENT makes SQLite take its own
    // copy.
    sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }
};

TEST_F(SettingsTest, WithoutASavedRowTheNameIsQuorvel) {
  auto store = open();
  EXPECT_EQ(store->settings(), types::AppSettings{"Quorvel"});
}

TEST_F(SettingsTest, SavedSettingsAreStoredCompactlyAndReplaced) {
  auto store = open();
  ASSERT_THAT(store->save_settings({"First"}), Succeeds());
  // The quotes in the name must be escaped in the stored JSON and come back unescaped.
  ASSERT_THAT(store->save_settings({"Desk \"2\""}), Succeeds());
  EXPECT_EQ(store->settings(), types::AppSettings{"Desk \"2\""});
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT value FROM metadata WHERE key='settings'"),
            R"({"device_name":"Desk \"2\""})");
}

TEST_F(SettingsTest, StoredTextIsReadWithTheLegacyNameRule) {
  struct Case {
    std::string stored;
    std::optional<std::string> name;  // none: storage_error
  };
  // Only the exact name in the first case is swapped for the default; another case, a trailing
  // space or a missing letter keeps the stored name. Unknown members are ignored, but a repeated
  // device_name is refused.
  const std::vector<Case> cases = {
      {R"({"device_name":"Agent Tessel"})", "Quorvel"},
      {R"({"device_name":"agent tessel"})", "agent tessel"},
      {R"({"device_name":"Agent Tessel "})", "Agent Tessel "},
      {R"({"device_name":"Agent Tesse"})", "Agent Tesse"},
      {R"({"device_name":"Studio Mac"})", "Studio Mac"},
      {R"({"device_name":"Mac","theme":"dark"})", "Mac"},
      {R"({})", std::nullopt},
      {R"({"device_name":null})", std::nullopt},
      {R"({"device_name":7})", std::nullopt},
      {R"({"device_name":"A","device_name":"B"})", std::nullopt},
      {R"(["device_name"])", std::nullopt},
      {"not json", std::nullopt},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The store stays open while the row changes beneath it, so settings() must read the file on
    // each call; a value kept in memory would fail here.
    seed_setting("settings", c.stored);
    auto settings = store->settings();
    if (c.name) {
      ASSERT_THAT(settings, Succeeds());
      EXPECT_EQ(settings->device_name, *c.name);
    } else {
      EXPECT_THAT(settings, FailsWith(storage_error()));
    }
  }
}

TEST_F(SettingsTest, ANonTextSettingsValueIsAStorageError) {
  auto store = open();
  RawDb raw(file());
  // The bytes are valid settings, but the column type is blob, and only text is accepted.
  raw.exec(
      R"(INSERT INTO metadata(key,value) VALUES('settings',CAST('{"device_name":"Mac"}' AS BLOB)))");
  EXPECT_THAT(store->settings(), FailsWith(storage_error()));
}

TEST_F(SettingsTest, NoSavedBindAddressesIsNone) {
  auto store = open();
  EXPECT_THAT(store->network_bind_addrs(), IsNone());
}

TEST_F(SettingsTest, BoundSocketsAreSavedInTheirTextualFormAndReadBackInOrder) {
  auto store = open();
  // The IPv6 address comes first so that a reader or writer sorting by family would be noticed.
  const std::vector<asio::ip::udp::endpoint> bound = {{asio::ip::address_v6::any(), 50123},
                                                      {asio::ip::address_v4::any(), 50124}};
  ASSERT_THAT(store->save_network_bind_addrs(bound), Succeeds());
  RawDb raw(file());
  EXPECT_EQ(raw.value("SELECT value FROM metadata WHERE key='network_bind_addrs_v1'"),
            R"(["[::]:50123","0.0.0.0:50124"])");
  auto read = store->network_bind_addrs();
  ASSERT_THAT(read, Succeeds());
  ASSERT_TRUE(read->has_value());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**read, bound);
}

TEST_F(SettingsTest, SavingValidatesNothingAndReadingRefusesWhatTheEndpointNeverBinds) {
  auto store = open();
  const std::vector<asio::ip::udp::endpoint> specific = {
      {asio::ip::make_address("127.0.0.1"), 9000}};
  // Saving accepts a loopback address, but reading fails because only the unspecified addresses
  // are allowed.
  ASSERT_THAT(store->save_network_bind_addrs(specific), Succeeds());
  EXPECT_THAT(store->network_bind_addrs(), FailsWith(storage_error()));
  // An empty list is still a saved row, so it reads as an error and not as none.
  ASSERT_THAT(store->save_network_bind_addrs({}), Succeeds());
  EXPECT_THAT(store->network_bind_addrs(), FailsWith(storage_error()));
}

TEST_F(SettingsTest, SavedBindAddressTextIsValidatedOnReading) {
  struct Case {
    std::string stored;
    bool valid;
  };
  // A valid list has one or two entries, at most one per family, each an unspecified address with
  // a port from 1 to 65535. Port text is plain digits, so "+5" and " 5" fail. IPv6 needs brackets
  // and may be written out in full, but an IPv4 address mapped into IPv6 is not the unspecified
  // one.
  const std::vector<Case> cases = {
      {R"(["0.0.0.0:1"])", true},
      {R"(["0.0.0.0:65535","[::]:2"])", true},
      {R"(["[::]:2","0.0.0.0:1"])", true},
      {R"(["[::]:443"])", true},
      {R"(["[0:0:0:0:0:0:0:0]:443"])", true},
      {R"(["[::%3]:443"])", true},  // the scope is not examined
      {R"([])", false},
      {R"(["0.0.0.0:1","[::]:2","0.0.0.0:3"])", false},
      {R"(["0.0.0.0:1","0.0.0.0:2"])", false},
      {R"(["[::]:1","[::]:2"])", false},
      {R"(["127.0.0.1:5"])", false},
      {R"(["192.168.1.4:5"])", false},
      {R"(["[::1]:5"])", false},
      {R"(["[::ffff:0.0.0.0]:5"])", false},
      {R"(["0.0.0.0:0"])", false},
      {R"(["[::]:0"])", false},
      {R"(["0.0.0.0:65536"])", false},
      {R"(["0.0.0.0"])", false},
      {R"(["::"])", false},
      {R"(["[::]"])", false},
      {R"(["0.0.0.0:"])", false},
      {R"(["0.0.0.0:+5"])", false},
      {R"(["0.0.0.0: 5"])", false},
      {R"(["00.0.0.0:5"])", false},
      {R"(["[0.0.0.0]:5"])", false},
      {R"(["localhost:5"])", false},
      {R"([5])", false},
      {R"({"addr":"0.0.0.0:5"})", false},
      {R"("0.0.0.0:5")", false},
      {"not json", false},
  };
  auto store = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    seed_setting("network_bind_addrs_v1", c.stored);
    auto read = store->network_bind_addrs();
    if (c.valid) {
      ASSERT_THAT(read, Succeeds());
      // Only presence is checked here; the next test compares the values.
      EXPECT_TRUE(read->has_value());
    } else {
      EXPECT_THAT(read, FailsWith(storage_error()));
    }
  }
}

TEST_F(SettingsTest, ReadBackAddressesKeepTheirStoredPortsAndFamilies) {
  auto store = open();
  // The ports differ, so swapping them between the families would be caught.
  seed_setting("network_bind_addrs_v1", R"(["[::]:443","0.0.0.0:7"])");
  auto read = store->network_bind_addrs();
  ASSERT_THAT(read, Succeeds());
  ASSERT_TRUE(read->has_value());
  const std::vector<asio::ip::udp::endpoint> expected = {{asio::ip::address_v6::any(), 443},
                                                         {asio::ip::address_v4::any(), 7}};
  EXPECT_EQ(**read, expected);
}

}  // namespace
}  // namespace agentd::store
