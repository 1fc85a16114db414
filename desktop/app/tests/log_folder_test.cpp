/*
 * Runs protect_log_directory on real temporary folders and reads the modes back, then checks which
 * record targets and levels log_filter lets through.
 */
#include "agent_tessel_desktop_lib/log_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "quorvel/sys/testing.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using quorvel::sys::testing::TempFolder;
using quorvel::sys::testing::write_file;

// lstat reports a link itself instead of its target. The mask 07777 keeps setuid, setgid and
// sticky too, so an unexpected extra bit also fails the comparison.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(LogFolder, MadePrivateOneLevelDownWithLinksLeftAlone) {
  TempFolder temp;
  const auto logs = temp / "state/dev.agent-tessel.desktop/logs";
  ASSERT_TRUE(protect_log_directory(logs).has_value());  // created with its parents
  EXPECT_EQ(mode_of(logs), 0700u);

  write_file(logs / "quorvel.log", "x", 0644);
  write_file(logs / "quorvel.1.log", "x", 0666);
  write_file(logs / "old/inner.log", "x", 0644);
  write_file(temp / "elsewhere.txt", "x", 0644);
  ASSERT_EQ(::symlink((temp / "elsewhere.txt").c_str(), (logs / "link.log").c_str()), 0);
  ::chmod(logs.c_str(), 0755);
  // The folder now exists with mode 0755, so this call must tighten what it finds, not only
  // create.
  ASSERT_TRUE(protect_log_directory(logs).has_value());
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "quorvel.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "quorvel.1.log"), 0600u);
  // Files in subfolders keep their mode; the 0700 on the log folder already stops other users from
  // reaching them.
  EXPECT_EQ(mode_of(logs / "old/inner.log"), 0644u);
  EXPECT_EQ(mode_of(temp / "elsewhere.txt"), 0644u);  // the link's target is untouched
}

TEST(LogFolder, ARegularFileWhereTheFolderShouldBeFails) {
  TempFolder temp;
  write_file(temp / "logs", "not a folder");
  EXPECT_FALSE(protect_log_directory(temp / "logs").has_value());
  // Here the regular file stands where the parent folder would be, so nothing can be created
  // beneath it.
  EXPECT_FALSE(protect_log_directory(temp / "logs/inner").has_value());
}

TEST(LogFolder, OnlyTheDesktopsOwnTargetsPass) {
  const std::pair<const char*, bool> cases[] = {
      {"agent_tessel_desktop", true},
      {"agent_tessel_desktop_lib", true},
      {"agent_tessel_desktop_lib::tray", true},
      {"agent_tessel_deskto", false},
      {"agentd", false},
      {"agentd::network", false},
      {"", false},
      {"Agent_tessel_desktop", false},
  };
  // A name one letter short, another case and the empty target are all refused at Info, a level
  // that passes for the desktop's own targets.
  for (const auto& [target, passes] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(log_filter().passes(target, quorvel::log::Level::info), passes);
  }
  EXPECT_TRUE(log_filter().passes("agent_tessel_desktop_lib::tray", quorvel::log::Level::error));
  EXPECT_FALSE(log_filter().passes("agent_tessel_desktop_lib::tray", quorvel::log::Level::debug));
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::runtime
