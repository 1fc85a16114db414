/*
 * Checks list_agent_models against a models cache written into a temporary home. The helpers build
 * the cache: model gives one entry and cache_of wraps entries in the "models" member. The tests
 * cover which agents have models, which caches are unusable, the size limit of the file, and how
 * entries are filtered, named and counted.
 */
#include <gtest/gtest.h>

#include "agentd/agent_projects/agent_projects.hpp"
#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

using testing::TempHome;

constexpr const char* kCache = ".codex/models_cache.json";

Json model(std::string slug, Json extra = Json::object()) {
  Json entry = Json::object();
  entry["slug"] = std::move(slug);
  // Applied after the slug, so a "slug" in `extra` would replace it.
  for (auto& [key, value] : extra.items()) entry[key] = value;
  return entry;
}

std::string cache_of(std::vector<Json> entries) {
  Json cache = Json::object();
  cache["models"] = entries;
  return cache.dump();
}

TEST(AgentModels, OnlyCodexHasModels) {
  TempHome home;
  home.write(kCache, cache_of({model("gpt-5")}));
  EXPECT_EQ(list_agent_models("codex", home.path()).size(), 1u);
  // The cache stays in place, so the empty lists come from the agent's name; "Codex" shows that
  // the match is case-sensitive.
  for (std::string_view agent : {"claude", "mirel", "Codex", ""}) {
    EXPECT_TRUE(list_agent_models(agent, home.path()).empty()) << agent;
  }
}

TEST(AgentModels, UnusableCacheGivesNoModels) {
  // In the last case the first "models" is usable and the second is not; the expected empty list
  // shows that the earlier value is not fallen back on.
  const struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"models is an object", R"({"models":{"slug":"gpt-5"}})"},
      {"no models member", R"({"data":[{"slug":"gpt-5"}]})"},
      {"not JSON", R"({"models":[{"slug":"gpt-5"})"},
      {"a repeated key whose later value is unusable", R"({"models":[{"slug":"o3"}],"models":{}})"},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.write(kCache, c.content);
    EXPECT_TRUE(list_agent_models("codex", home.path()).empty()) << c.name;
  }
  TempHome empty;
  EXPECT_TRUE(list_agent_models("codex", empty.path()).empty()) << "no cache file";
}

TEST(AgentModels, CacheOfExactlyFourMebibytesIsReadAndOneByteMoreIsNot) {
  const std::string base = cache_of({model("gpt-5")});
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  TempHome home;
  // Trailing spaces are valid JSON whitespace, so only the size changes: the file is exactly
  // 4,194,304 bytes here and one more below, with the same content.
  home.write(kCache, base + std::string(kLimit - base.size(), ' '));
  EXPECT_EQ(list_agent_models("codex", home.path()), (std::vector<AgentModel>{{"gpt-5", "gpt-5"}}));
  home.write(kCache, base + std::string(kLimit + 1 - base.size(), ' '));
  EXPECT_TRUE(list_agent_models("codex", home.path()).empty());
}

TEST(AgentModels, FiltersHiddenInvalidAndRepeatedSlugsKeepingCacheOrder) {
  TempHome home;
  // The hidden "shown" comes before the listed one, so a skipped entry must not claim its slug. Of
  // the two "b-model" entries the first wins. Slugs of 160 characters pass, while those of 161,
  // empty or not strings are dropped.
  home.write(kCache, cache_of({
                         model("b-model", {{"display_name", "B Model"}}),
                         model("shown", {{"visibility", "hide"}, {"display_name", "Hidden twin"}}),
                         model("shown", {{"visibility", "list"}, {"display_name", "Shown"}}),
                         model("b-model", {{"display_name", "Second B"}}),
                         model(std::string(161, 's')),
                         model(std::string(160, 'l')),
                         model(""),
                         Json{{"slug", 7}},
                         Json{{"display_name", "no slug"}},
                         model("empty-name", {{"display_name", ""}}),
                         model("number-name", {{"display_name", 5}, {"visibility", 1}}),
                     }));
  // A display name that is empty or not a string gives way to the slug, and a "visibility" that is
  // not a string hides nothing.
  EXPECT_EQ(list_agent_models("codex", home.path()),
            (std::vector<AgentModel>{{"b-model", "B Model"},
                                     {"shown", "Shown"},
                                     {std::string(160, 'l'), std::string(160, 'l')},
                                     {"empty-name", "empty-name"},
                                     {"number-name", "number-name"}}));
}

TEST(AgentModels, DisplayNameIsCutToOneHundredSixtyCharacters) {
  std::string long_name;
  // Each character takes three bytes in UTF-8, so a limit counted in bytes would cut at a
  // different place: 200 characters are 600 bytes, and the expected 160 are 480.
  for (int i = 0; i < 200; ++i) long_name += "模";
  TempHome home;
  home.write(kCache, cache_of({model("m", {{"display_name", long_name}})}));
  auto models = list_agent_models("codex", home.path());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].name, long_name.substr(0, 160 * 3));
}

TEST(AgentModels, AtMostOneHundredAreListedAndSkippedEntriesDoNotCount) {
  std::vector<Json> entries;
  // Each round adds three entries but only one that can be listed: 450 entries, 150 usable. If
  // skipped entries counted towards the limit, the hundredth entry would be "m33"; the expected
  // last one is "m99".
  for (int i = 0; i < 150; ++i) {
    entries.push_back(model("m" + std::to_string(i)));
    entries.push_back(model("m" + std::to_string(i)));  // repeat
    entries.push_back(model("h" + std::to_string(i), {{"visibility", "hide"}}));
  }
  TempHome home;
  home.write(kCache, cache_of(entries));
  auto models = list_agent_models("codex", home.path());
  // ASSERT stops the test here, as front and back need a list that is not empty.
  ASSERT_EQ(models.size(), 100u);
  EXPECT_EQ(models.front().id, "m0");
  EXPECT_EQ(models.back().id, "m99");
}

}  // namespace
}  // namespace agentd::agent_projects
