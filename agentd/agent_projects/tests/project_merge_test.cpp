/*
 * Checks two steps of listing projects: picking the project whose root folder holds a working
 * directory, and merging project records that name the same path. Both are called directly on
 * values built in memory, so no home folder is filled. The expected results pin down how ties are
 * broken, which the callers of both functions see as the order and choice of entries.
 */
#include "project_merge.hpp"

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace agentd::agent_projects {
namespace {

TEST(DeepestRoot, WholeComponentsDecideAndTheDeepestOrLastRootWins) {
  // Roots are compared by their components, so the trailing slash of "/w/app/" and the doubled
  // ones of "//w//app" add no depth: both are two components deep.
  const std::vector<RootedProject> candidates = {
      {"w", {"/w"}}, {"app", {"/w/app/"}}, {"twin", {"/t"}}, {"twin2", {"/t", "//w//app"}}};
  const struct Case {
    std::string_view cwd;
    // An index into `candidates`, empty when no root holds the directory; a relative or empty
    // `cwd` is held by none.
    std::optional<std::size_t> chosen;
  } cases[] = {
      {"/w/app/src", 3},  // /w/app in "twin2" is as deep as in "app" and met later
      {"/w/apple", 0},
      {"/w", 0},
      {"/w/", 0},
      {"/t/x", 3},
      {"/", std::nullopt},
      {"/x", std::nullopt},
      {"w/app", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deepest_root_project(c.cwd, candidates), c.chosen) << c.cwd;
  // Coming later only helps between equally deep roots: "w2" is met last, but its "/w" is
  // shallower than "/w/app", so index 1 stays.
  EXPECT_EQ(deepest_root_project("/w/app/x", {{"w", {"/w"}}, {"app", {"/w/app"}}, {"w2", {"/w"}}}),
            1u);
}

TEST(ProjectMerge, ThreadsAreDeduplicatedByIdAndOrderedNewestFirst) {
  const std::string t0 = "2024-05-06T07:08:09+00:00";
  const std::string t1 = "2024-05-06T07:08:09.500+00:00";
  auto merged = merge_projects(
      {AgentProject{"/p",
                    std::nullopt,
                    std::nullopt,
                    {AgentThread{"b", "B", t1, "cli"}, AgentThread{"a", "first a", t1, "cli"},
                     AgentThread{"c", "C", std::nullopt, "cli"}}},
       AgentProject{"/p", std::nullopt, std::nullopt, {AgentThread{"a", "second a", t0, "cli"}}}});
  ASSERT_EQ(merged.size(), 1u);
  // "a" and "b" share the time t1, so the identifier decides and "a" moves ahead of "b". A thread
  // without a time goes last.
  EXPECT_EQ(merged[0].threads, (std::vector<AgentThread>{{"a", "first a", t1, "cli"},
                                                         {"b", "B", t1, "cli"},
                                                         {"c", "C", std::nullopt, "cli"}}));
}

TEST(ProjectMerge, ProjectsAreOrderedByPathBytesAndEmptyOnesKept) {
  auto merged =
      merge_projects({AgentProject{"/b", {}, {}, {}}, AgentProject{"/B", {}, {}, {}},
                      AgentProject{"/a/é", {}, {}, {}}, AgentProject{"/a/z", {}, {}, {}}});
  std::vector<std::string> paths;
  for (const auto& project : merged) paths.push_back(project.path);
  // Upper case sorts before lower case, and "é" after "z", because its first UTF-8 byte is above
  // the ASCII range.
  EXPECT_EQ(paths, (std::vector<std::string>{"/B", "/a/z", "/a/é", "/b"}));
}

}  // namespace
}  // namespace agentd::agent_projects
