/*
 * Exercises the login-start entry on real temporary folders: switching it on and off, the errors
 * when its folder cannot be used, and the quoting of the program path that ends up in the Exec
 * line.
 */
#include "agent_tessel_desktop_lib/autostart.hpp"

#include <gtest/gtest.h>

#include "quorvel/sys/testing.hpp"

namespace agent_tessel_desktop_lib::autostart {
namespace {

using quorvel::sys::testing::TempFolder;

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempFolder temp;
  // Nothing creates these parent folders beforehand, so enable has to, and is_enabled has to read
  // the missing path as off, not as an error.
  const auto entry = temp / "config/autostart/dev.agent-tessel.desktop.desktop";
  EXPECT_EQ(is_enabled(entry), false);
  ASSERT_TRUE(enable(entry, "/opt/Quorvel App/quorvel").has_value());
  EXPECT_EQ(is_enabled(entry), true);
  EXPECT_EQ(quorvel::sys::testing::read_file(entry),
            "[Desktop Entry]\nType=Application\nName=Quorvel\n"
            "Exec=\"/opt/Quorvel App/quorvel\" --background\nX-GNOME-Autostart-enabled=true\n");
  // Enabling again replaces the entry; no temporary file stays behind.
  ASSERT_TRUE(enable(entry, "/usr/bin/quorvel").has_value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
  ASSERT_TRUE(disable(entry).has_value());
  EXPECT_EQ(is_enabled(entry), false);
  EXPECT_TRUE(disable(entry).has_value());  // already off
}

TEST(Autostart, AFileWhereTheFolderShouldBeAnswersTheNativeErrors) {
  TempFolder temp;
  // A regular file in the parent's place makes the lookup fail differently from a missing entry,
  // which would count as off and already disabled.
  quorvel::sys::testing::write_file(temp / "autostart", "a file");
  const auto entry = temp / "autostart/dev.agent-tessel.desktop.desktop";
  EXPECT_EQ(enable(entry, "/usr/bin/quorvel"), std::unexpected(change_failed()));
  EXPECT_EQ(disable(entry), std::unexpected(change_failed()));
  EXPECT_EQ(is_enabled(entry), std::unexpected(read_failed()));
  EXPECT_EQ(change_failed(), agentd::types::TesselError::create(
                                 "native_error", "无法修改登录启动，请检查系统设置或查看日志。"));
  EXPECT_EQ(read_failed(),
            agentd::types::TesselError::create("native_error", "无法读取系统登录启动状态。"));
}

TEST(Autostart, ExecQuotesThePathAsOneArgument) {
  // Two escaping layers add up: quoting puts one backslash before a quote, dollar, backtick or
  // backslash, then the entry's string format doubles each backslash. So a\b ends with four, and a
  // percent sign is doubled because a single one starts a field code.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/quorvel", R"("/usr/bin/quorvel")"},
      {"/a b/q", R"("/a b/q")"},
      {"/a\"b/q", R"("/a\\"b/q")"},
      {"/a$HOME/q", R"("/a\\$HOME/q")"},
      {"/a`x`/q", R"("/a\\`x\\`/q")"},
      {"/a\\b/q", R"("/a\\\\b/q")"},
      {"/100%/q", R"("/100%%/q")"},
  };
  for (const auto& [path, quoted] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(exec_argument(path), quoted);
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::autostart
