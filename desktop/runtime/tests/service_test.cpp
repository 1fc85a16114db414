/*
 * Checks the small fixed answers of the shell: which result service() gives in each state, the
 * exact code and text of each listed error, and how the default folders follow from the
 * environment. The service test builds its state by hand and never runs initialize(), so each
 * condition can be added separately. The other two tests need no fixture.
 */
#include "agent_tessel_desktop_lib/runtime/errors.hpp"
#include "agent_tessel_desktop_lib/runtime/testing/shell_fixture.hpp"

namespace agent_tessel_desktop_lib::runtime {
namespace {

using agentd::types::TesselError;

class ServiceCheck : public testing::ShellTest {};

// Conditions are piled up and none is taken away, so each new answer proves its rank: shutting
// down beats an open daemon, which beats a recorded error, which beats "starting".
TEST_F(ServiceCheck, AnswersInOrderOfPrecedence) {
  EXPECT_EQ(service(state()).error(), errors::starting());

  const auto recorded =
      TesselError::create("conflict", "Another Quorvel host is using this data directory.");
  state().set_startup_error(recorded);
  EXPECT_EQ(service(state()).error(), recorded);

  auto opened = agentd::Daemon::open_inner(data_folder(), {}, agentd::AgentSpecs::as_given,
                                           agentd::DaemonRuntime{runtime_->executor()});
  ASSERT_TRUE(opened);
  // The recorded error is still set here, yet the daemon is served; the pointer comparison shows
  // it is this very instance.
  state().store_daemon(*opened);
  auto served = service(state());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->get(), opened->get());

  state().shutting_down = true;
  EXPECT_EQ(service(state()).error(), errors::shutting_down());
}

TEST(ShellErrors, FixedSentences) {
  const std::pair<TesselError, std::pair<const char*, const char*>> table[] = {
      {errors::shutting_down(), {"unavailable", "服务正在退出，请稍候。"}},
      {errors::starting(), {"starting", "本机服务正在启动，请稍候。"}},
      {errors::data_folder_unknown(), {"native_error", "无法定位应用数据目录。"}},
      {errors::daemon_open_failed(), {"native_error", "本机服务初始化失败。"}},
      {errors::identity_job_failed(), {"native_error", "系统凭据存储暂不可用。"}},
      {errors::relay_settings_unreadable(), {"native_error", "无法读取中继配置。"}},
      {errors::relay_settings_unsaved(), {"native_error", "无法保存中继配置。"}},
      {errors::network_start_timeout(), {"native_error", "网络服务启动超时，请检查网络后重试。"}},
      {errors::network_not_ready(), {"native_error", "网络服务尚未就绪，请重试。"}},
  };
  // Equality is against an error built from the expected pair, so a changed code or sentence fails
  // its row.
  for (const auto& [error, expected] : table) {
    EXPECT_EQ(error, TesselError::create(expected.first, expected.second));
  }
}

TEST(DefaultFolders, FollowTheXdgVariablesThenHome) {
  quorvel::sys::Environment environment;
  // With neither HOME nor an XDG variable there is no base to build on, and the result is empty,
  // not a relative path.
  EXPECT_FALSE(default_data_folder(environment));
  environment.set("HOME", "/home/u");
  EXPECT_EQ(default_data_folder(environment), "/home/u/.local/share/dev.agent-tessel.desktop");
  EXPECT_EQ(default_log_folder(environment), "/home/u/.local/state/dev.agent-tessel.desktop/logs");
  // The variable replaces the whole "/home/u/.local/share" part, giving
  // "/data/dev.agent-tessel.desktop"; the log folder depends on XDG_STATE_HOME alone and stays
  // under HOME.
  environment.set("XDG_DATA_HOME", "/data");
  environment.set("XDG_STATE_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(default_data_folder(environment), "/data/dev.agent-tessel.desktop");
  EXPECT_EQ(default_log_folder(environment), "/home/u/.local/state/dev.agent-tessel.desktop/logs");
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::runtime
