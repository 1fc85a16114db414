/*
 * Tests the settings record without a keychain, from JSON text through validation to the answer
 * given to the page. The groups follow the record's life: defaults, writing and reading text,
 * conversion to a peer network, merging an update, and the answer without the key. Most rules sit
 * in tables whose case name is printed on failure, and a nullopt expectation stands for a refused
 * input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_tessel_desktop_lib/network_settings/errors.hpp"
#include "agent_tessel_desktop_lib/network_settings/network_settings.hpp"
#include "tessel_network/relay_url.hpp"

namespace agent_tessel_desktop_lib::network_settings {
namespace {

using quorvel::json::Json;

// The default URL is stored without a trailing slash, while its canonical form has one, so the two
// strings differ by exactly that character. The .invalid ending is reserved and cannot name a real
// host, and the defaults are disabled, so they convert to an empty peer network.
TEST(DefaultRelay, PassesTheRelayUrlRulesAndNamesAReservedHostThatNeverResolves) {
  EXPECT_EQ(tessel_network::canonical_relay_url(kDefaultRelayUrl),
            std::string(kDefaultRelayUrl) + "/");
  EXPECT_TRUE(std::string(kDefaultRelayUrl).ends_with(".invalid"));
  const auto defaults = StoredNetwork::defaults();
  EXPECT_FALSE(defaults.enabled);
  EXPECT_EQ(defaults.relay_url, kDefaultRelayUrl);
  EXPECT_FALSE(defaults.access_key);
  EXPECT_EQ(defaults.network().value(), tessel_network::PeerNetwork{});
}

// The exact text matters, since the key order and the written null are part of what is compared.
// The second record holds a quote, which must be escaped, and a non-ASCII letter, which must stay
// as it is; reading the text back gives an equal record.
TEST(StoredText, IsCompactWithKeysInDeclarationOrderAndNullForNoKey) {
  EXPECT_EQ(StoredNetwork::defaults().to_text(),
            R"({"enabled":false,"relay_url":"https://relay.quorvel.invalid","access_key":null})");
  const StoredNetwork keyed{true, "https://relay.example/", "k\"ey é"};
  EXPECT_EQ(
      keyed.to_text(),
      "{\"enabled\":true,\"relay_url\":\"https://relay.example/\",\"access_key\":\"k\\\"ey é\"}");
  EXPECT_EQ(StoredNetwork::from_text(keyed.to_text()), keyed);
}

// One stored text and the record that from_text is expected to make of it.
struct ItemCase {
  const char* name;
  std::string text;
  std::optional<StoredNetwork> expected;  // nullopt: not a readable record
};

TEST(StoredText, ReadingRules) {
  const StoredNetwork disabled{false, "http://anything goes", std::nullopt};
  const StoredNetwork keyed{true, "https://r.example/", "key"};
  const ItemCase cases[] = {
      {"object", R"({"enabled":false,"relay_url":"http://anything goes","access_key":null})",
       disabled},
      {"key missing", R"({"enabled":false,"relay_url":"http://anything goes"})", disabled},
      {"keys reordered, unknown key, spaces",
       " { \"relay_url\" : \"https://r.example/\", \"x\": [1], "
       "\"access_key\": \"key\", \"enabled\": true }\n\t ",
       keyed},
      {"array form", R"([true,"https://r.example/","key"])", keyed},
      {"array form with null key", R"([false,"http://anything goes",null])", disabled},
      {"empty object", "{}", std::nullopt},
      {"enabled missing", R"({"relay_url":"https://r.example/"})", std::nullopt},
      {"relay_url missing", R"({"enabled":true})", std::nullopt},
      {"enabled as number", R"({"enabled":1,"relay_url":"https://r.example/"})", std::nullopt},
      {"relay_url as null", R"({"enabled":false,"relay_url":null})", std::nullopt},
      {"key as number", R"({"enabled":false,"relay_url":"u","access_key":5})", std::nullopt},
      {"duplicate key", R"({"enabled":false,"enabled":true,"relay_url":"u"})", std::nullopt},
      {"text after the object", R"({"enabled":false,"relay_url":"u"}x)", std::nullopt},
      {"second value", R"({"enabled":false,"relay_url":"u"} {})", std::nullopt},
      {"array of two", R"([false,"u"])", std::nullopt},
      {"array of four", R"([false,"u",null,null])", std::nullopt},
      {"invalid UTF-8", "{\"enabled\":false,\"relay_url\":\"\xC3\x28\"}", std::nullopt},
      {"not JSON", "enabled=false", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoredNetwork::from_text(c.text), c.expected) << c.name;
  }
}

// The disabled record has both a bad URL and a tab for a key, yet converts to an empty network.
// The enabled one shows what validation changes: the scheme and host become lower case, the
// default port 443 is dropped and a slash is added.
TEST(Conversion, DisabledIgnoresTheStoredValuesAndEnabledValidatesThem) {
  EXPECT_EQ(StoredNetwork({false, "http://bad", "\t"}).network().value(),
            tessel_network::PeerNetwork{});
  auto enabled = StoredNetwork{true, "HTTPS://Relay.Example:443", "key"}.network();
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->relay_url, "https://relay.example/");
  EXPECT_EQ(enabled->relay_access_key, "key");
  EXPECT_TRUE(enabled->direct_addresses.empty());
  EXPECT_EQ(StoredNetwork({true, "http://relay.example", std::nullopt}).network().error(),
            invalid_network());
  // One byte over the limit of 256, with a valid URL, so only the key can cause the refusal.
  EXPECT_EQ(StoredNetwork({true, "https://relay.example", std::string(257, 'k')}).network().error(),
            invalid_network());
}

// A stored record, a requested change and the record that updated() is expected to return.
struct MergeCase {
  const char* name;
  StoredNetwork before;
  NetworkUpdate update;
  std::optional<StoredNetwork> expected;  // nullopt: invalid_network
};

// Covers the three meanings of the update's key, the length limit from both sides and the refused
// characters. Bad values are refused even when the update disables the relay, unlike in network(),
// which ignores them in a disabled record. A single space counts as a key, because only the empty
// string removes one.
TEST(Merge, Rules) {
  const StoredNetwork keyed{true, "https://old.example/", "old"};
  const StoredNetwork plain{false, std::string(kDefaultRelayUrl), std::nullopt};
  // Each of the two Chinese characters takes 3 bytes in UTF-8, so 6 + 250 = 256. The limit counts
  // bytes; the string has only 252 characters.
  const std::string utf8_key = "密钥" + std::string(250, 'k');  // 256 bytes
  const MergeCase cases[] = {
      {"canonical URL stored",
       plain,
       {true, "HTTPS://Relay.Example:443", "key"},
       StoredNetwork{true, "https://relay.example/", "key"}},
      {"absent key keeps the stored one",
       keyed,
       {false, "https://new.example", std::nullopt},
       StoredNetwork{false, "https://new.example/", "old"}},
      {"empty key removes it",
       keyed,
       {true, "https://old.example/", ""},
       StoredNetwork{true, "https://old.example/", std::nullopt}},
      {"one space is a key",
       plain,
       {true, "https://r.example", " "},
       StoredNetwork{true, "https://r.example/", " "}},
      {"256 bytes",
       plain,
       {true, "https://r.example", std::string(256, 'k')},
       StoredNetwork{true, "https://r.example/", std::string(256, 'k')}},
      {"non-ASCII key within 256 bytes",
       plain,
       {true, "https://r.example", utf8_key},
       StoredNetwork{true, "https://r.example/", utf8_key}},
      {"257 bytes", plain, {true, "https://r.example", std::string(257, 'k')}, std::nullopt},
      {"tab in the key", plain, {true, "https://r.example", "a\tb"}, std::nullopt},
      {"DEL in the key", plain, {true, "https://r.example", "a\x7F"}, std::nullopt},
      {"bad key also when disabling", plain, {false, "https://r.example", "a\nb"}, std::nullopt},
      {"trailing space in the URL",
       plain,
       {true, "https://r.example ", std::nullopt},
       std::nullopt},
      {"http", plain, {true, "http://r.example", std::nullopt}, std::nullopt},
      {"empty URL also when disabling", keyed, {false, "", std::nullopt}, std::nullopt},
      {"URL with a query", plain, {true, "https://r.example/?a", std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto merged = c.before.updated(c.update);
    // A refused merge must also carry invalid_network, so the error is checked as well as the
    // failure.
    if (c.expected) {
      ASSERT_TRUE(merged) << c.name;
      EXPECT_EQ(*merged, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(merged) << c.name;
      EXPECT_EQ(merged.error(), invalid_network()) << c.name;
    }
  }
}

// Neither update names a key, so switching off and on again must return the original record. While
// off, the answer still reports has_access_key as true, because disabling does not delete the key.
TEST(Merge, KeyKeptAcrossDisablingAndEnablingAgain) {
  const StoredNetwork keyed{true, "https://r.example/", "secret"};
  auto off = keyed.updated({false, "https://r.example/", std::nullopt}).value();
  auto on = off.updated({true, "https://r.example/", std::nullopt}).value();
  EXPECT_EQ(on, keyed);
  EXPECT_EQ(off.settings(), (NetworkSettings{false, "https://r.example/", true}));
}

// Comparing the whole text, not just searching it for the key, also catches any extra member that
// might be added to the answer.
TEST(Answer, NeverCarriesTheKey) {
  const StoredNetwork keyed{true, "https://r.example/", "secret"};
  const auto text = quorvel::json::dump_compact(keyed.settings().to_json());
  EXPECT_EQ(text, R"({"enabled":true,"relay_url":"https://r.example/","has_access_key":true})");
}

// A change follows the same shape rules as a stored record, since both go through read_three. The
// URL "u" is accepted because nothing is validated until updated(). An empty key must arrive as ""
// and not as nullopt, or a request to remove the key would turn into one to keep it.
TEST(UpdateArgument, ReadingRules) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<NetworkUpdate> expected;
  };
  // Presence is compared first, so after that line a and b are both empty or both filled; !a then
  // settles the empty pair before either is dereferenced.
  auto same = [](const std::optional<NetworkUpdate>& a, const std::optional<NetworkUpdate>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->enabled == b->enabled && a->relay_url == b->relay_url &&
                  a->access_key == b->access_key);
  };
  const Case cases[] = {
      {"object", R"({"enabled":true,"relay_url":"u","access_key":"k"})",
       NetworkUpdate{true, "u", "k"}},
      {"key missing", R"({"enabled":true,"relay_url":"u"})",
       NetworkUpdate{true, "u", std::nullopt}},
      {"key null", R"({"enabled":false,"relay_url":"u","access_key":null,"other":1})",
       NetworkUpdate{false, "u", std::nullopt}},
      {"empty key kept as empty", R"({"enabled":false,"relay_url":"u","access_key":""})",
       NetworkUpdate{false, "u", ""}},
      {"array", R"([true,"u",null])", NetworkUpdate{true, "u", std::nullopt}},
      {"enabled as string", R"({"enabled":"true","relay_url":"u"})", std::nullopt},
      {"relay_url missing", R"({"enabled":true})", std::nullopt},
      {"key as boolean", R"({"enabled":true,"relay_url":"u","access_key":false})", std::nullopt},
      {"array of two", R"([true,"u"])", std::nullopt},
      {"string", R"("settings")", std::nullopt},
  };
  for (const auto& c : cases) {
    // read_update takes JSON that is already parsed, so the plain parser is enough here and the
    // strict text rules are not exercised.
    EXPECT_TRUE(same(read_update(Json::parse(c.json)), c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::network_settings
