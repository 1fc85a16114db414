/*
 * Checks the folder search, the executable test, the tool table and the child's PATH against
 * temporary folders. The cases pass an Environment made by environment(), which holds just the
 * variables given, so the host's own PATH and HOME play no part. The fixed system folders are
 * still searched, though, which is why the lookups use a made-up tool name and why one check on a
 * tool that was not found is conditional.
 */
#include "agent_adapters/adapter_spec.hpp"

#include <gtest/gtest.h>

#include "agent_adapters/production_specs.hpp"
#include "quorvel/sys/testing.hpp"

namespace agent_adapters {
namespace {

namespace fs = std::filesystem;
using quorvel::sys::Environment;
using quorvel::sys::testing::TempFolder;
using quorvel::sys::testing::write_file;
using quorvel::sys::testing::write_script;

// An absent argument leaves the variable unset, which is not the same as empty: "" as PATH yields
// one empty folder, an unset PATH yields none.
Environment environment(std::optional<std::string> path, std::optional<std::string> home) {
  Environment env;
  if (path) env.set("PATH", *path);
  if (home) env.set("HOME", *home);
  return env;
}

std::vector<fs::path> paths(std::initializer_list<const char*> texts) {
  return std::vector<fs::path>(texts.begin(), texts.end());
}

TEST(SearchFolders, FollowPathThenFixedFoldersThenHomeFolders) {
  TempFolder home;
  // Only the version folders are created, not the bin folders inside them: the search lists those
  // without checking that they exist.
  for (const char* version : {"v18.19.0", "v20.11.1", "v9.11.2"}) {
    fs::create_directories(home / (std::string(".nvm/versions/node/") + version));
  }
  const fs::path h = home.path();
  // The second "/a" must survive and the double colon must keep its place as an empty folder.
  // v9.11.2 leads the node versions because the byte '9' is greater than '2' and '1'.
  EXPECT_EQ(search_folders(environment("/a::/b:/a", h.string())),
            (std::vector<fs::path>{
                "/a", "", "/b", "/a", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                h / ".local/bin", h / ".cargo/bin", h / ".nvm/versions/node/v9.11.2/bin",
                h / ".nvm/versions/node/v20.11.1/bin", h / ".nvm/versions/node/v18.19.0/bin"}));
  EXPECT_EQ(search_folders(environment("/a", std::nullopt)),
            paths({"/a", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  EXPECT_EQ(search_folders(environment(std::nullopt, std::nullopt)),
            paths({"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  // An empty PATH still counts as one entry, the current folder, ahead of the fixed ones.
  EXPECT_EQ(search_folders(environment("", std::nullopt)),
            paths({"", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}));
  // A home without a version-manager folder adds just its two fixed folders.
  TempFolder bare_home;
  // Three fixed folders plus .local/bin and .cargo/bin make five.
  EXPECT_EQ(search_folders(environment(std::nullopt, bare_home.path().string())).size(), 5u);
}

TEST(IsExecutable, AcceptsOnlyRegularFilesWithAnExecuteBit) {
  TempFolder folder;
  write_file(folder / "tool", "#!/bin/sh\n", 0755);
  // One execute bit is enough, even with no read bit beside it.
  write_file(folder / "owner_only", "x", 0100);
  write_file(folder / "plain", "x", 0644);
  // Directories normally carry execute bits too, so it is the file type that must rule out this
  // one and the link to it.
  fs::create_directories(folder / "dir");
  fs::create_symlink(folder / "tool", folder / "link_to_tool");
  fs::create_symlink(folder / "dir", folder / "link_to_dir");
  fs::create_symlink(folder / "missing", folder / "dangling");
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {{"tool", true}, {"owner_only", true},   {"link_to_tool", true}, {"plain", false},
               {"dir", false}, {"link_to_dir", false}, {"dangling", false},    {"absent", false}};
  for (const auto& c : cases) EXPECT_EQ(is_executable(folder / c.name), c.expected) << c.name;
}

TEST(FindExecutable, TakesTheFirstCandidateInSearchOrder) {
  TempFolder root;
  // A name that no real system folder should hold, since /usr/bin and the other fixed folders are
  // searched in these cases too.
  const std::string tool = "quorvel-fake-tool";
  write_script(root / "first" / tool, "");
  write_script(root / "second" / tool, "");
  write_file(root / "not_executable" / tool, "x", 0644);
  const std::string first = (root / "first").string(), second = (root / "second").string();
  const std::string skipped = (root / "not_executable").string();

  EXPECT_EQ(find_executable(tool, environment(first + ":" + second, std::nullopt)),
            root / "first" / tool);
  EXPECT_EQ(find_executable(tool, environment(second + ":" + first, std::nullopt)),
            root / "second" / tool);
  // A file of the right name without an execute bit is stepped over; it does not end the search.
  EXPECT_EQ(find_executable(tool, environment(skipped + ":" + second, std::nullopt)),
            root / "second" / tool);
  EXPECT_EQ(find_executable(tool, environment("/nonexistent", std::nullopt)), std::nullopt);

  TempFolder home;
  for (const char* version : {"v18.19.0", "v20.11.1", "v9.11.2"}) {
    write_script(home / (std::string(".nvm/versions/node/") + version + "/bin/" + tool), "");
  }
  EXPECT_EQ(find_executable(tool, environment(std::nullopt, home.path().string())),
            home / ".nvm/versions/node/v9.11.2/bin" / tool);
  // This and the next script are added in folders ever earlier in the search order, so each takes
  // over from the one found before it.
  write_script(home / ".cargo/bin" / tool, "");
  EXPECT_EQ(find_executable(tool, environment(std::nullopt, home.path().string())),
            home / ".cargo/bin" / tool);
  write_script(home / ".local/bin" / tool, "");
  EXPECT_EQ(find_executable(tool, environment(std::nullopt, home.path().string())),
            home / ".local/bin" / tool);
  // With copies in all the home folders, PATH's entry still wins.
  EXPECT_EQ(find_executable(tool, environment(first, home.path().string())), root / "first" / tool);
}

TEST(DiscoverSpecs, ListsTheThreeToolsInTableOrderWithoutVerifiedVersions) {
  TempFolder bin, home;
  // Only "codex" is put on the PATH. As PATH is searched first, this copy wins over one installed
  // in a system folder.
  write_script(bin / "codex", "");
  auto env = environment(bin.path().string(), home.path().string());
  auto specs = discover_specs(env);
  // Stops the test on a wrong size, because the lines below index the entries directly.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].id, "claude");
  EXPECT_EQ(specs[0].name, "Claude Code");
  EXPECT_EQ(specs[0].args, (std::vector<std::string>{"--print", "--input-format", "stream-json",
                                                     "--output-format", "stream-json"}));
  EXPECT_EQ(specs[1].id, "codex");
  EXPECT_EQ(specs[1].name, "Codex CLI");
  EXPECT_EQ(specs[1].args, (std::vector<std::string>{"app-server", "--stdio"}));
  EXPECT_EQ(specs[1].executable, bin / "codex");
  EXPECT_EQ(specs[2].id, "mirel");
  EXPECT_EQ(specs[2].name, "Mirel");
  EXPECT_TRUE(specs[2].args.empty());
  for (const auto& spec : specs) EXPECT_EQ(spec.verified_version, std::nullopt) << spec.id;
  // "claude" and "mirel" are nowhere on this PATH (none of the fixed folders holds them
  // on a build machine): they keep the bare identifier.
  if (!find_executable("mirel", env)) {
    EXPECT_EQ(specs[2].executable, fs::path("mirel"));
  }

  // The same environment gives the same discovery, so the pinned version on "codex" is the one
  // difference expected from specs.
  auto production = agentd::production_specs(env);
  ASSERT_EQ(production.size(), 3u);
  EXPECT_EQ(production[0].verified_version, std::nullopt);
  EXPECT_EQ(production[1].verified_version, "codex-cli 0.165.0");
  EXPECT_EQ(production[2].verified_version, std::nullopt);
  EXPECT_EQ(production[1].executable, specs[1].executable);
}

TEST(Command, PutsAnAbsoluteExecutablesFolderFirstOnPath) {
  // The spec has an argument on purpose: the built command must come out without it, as callers
  // add their own.
  AdapterSpec spec{"codex", "Codex CLI", "/opt/tools/codex", {"app-server"}, std::nullopt};
  // An empty host PATH leaves a trailing colon. The bare "codex" has no folder to add, and
  // "/opt/odd:name" would be read as two folders on PATH, so in both cases the child keeps the
  // host's PATH.
  struct Case {
    std::string executable;
    std::optional<std::string> host_path;
    std::optional<std::string> child_path;
  } cases[] = {
      {"/opt/tools/codex", "/usr/bin:/bin", "/opt/tools:/usr/bin:/bin"},
      {"/opt/tools/codex", "", "/opt/tools:"},
      {"/opt/tools/codex", std::nullopt, "/opt/tools"},
      {"codex", "/usr/bin:/bin", "/usr/bin:/bin"},
      {"/opt/odd:name/codex", "/usr/bin", "/usr/bin"},
  };
  for (const auto& c : cases) {
    spec.executable = c.executable;
    auto env = environment(c.host_path, "/home/someone");
    // Shows that only PATH is rewritten and unrelated variables pass through.
    env.set("OTHER", "kept");
    auto built = command(spec, env);
    EXPECT_EQ(built.program, c.executable);
    EXPECT_TRUE(built.args.empty());
    EXPECT_EQ(built.environment.get("PATH"), c.child_path) << c.executable;
    EXPECT_EQ(built.environment.get("OTHER"), "kept");
    EXPECT_EQ(built.environment.get("HOME"), "/home/someone");
  }
}

}  // namespace
}  // namespace agent_adapters
