/*
 * Pins the code and the sentence of each panel command error. The expected texts are written out
 * again here, so a changed sentence in the constructors fails until this table is changed with it.
 */
#include "agent_tessel_desktop_lib/commands/errors.hpp"

#include <gtest/gtest.h>

namespace agent_tessel_desktop_lib::commands::errors {
namespace {

using agentd::types::TesselError;

TEST(PanelCommandErrors, EachConstructorGivesItsCodeAndSentence) {
  const std::pair<TesselError, TesselError> table[] = {
      {not_main_window(), {"native_error", "请在主面板中生成配对邀请。"}},
      {invitation_unwritable(), {"native_error", "无法生成配对邀请。"}},
      {network_addresses_unusable(), {"native_error", "网络地址不可用。"}},
      {log_folder_unknown(), {"native_error", "无法定位日志目录。"}},
      {log_folder_uncreatable(), {"native_error", "无法创建日志目录。"}},
      {opener_unstartable(), {"native_error", "无法打开日志目录。"}},
      {opener_failed(), {"native_error", "系统未能打开日志目录。"}},
      {open_logs_job_failed(), {"native_error", "打开日志目录失败。"}},
  };
  for (const auto& [built, expected] : table) {
    // The codes are alike in all rows, so the sentence is printed to show which row failed.
    EXPECT_EQ(built.code, expected.code) << expected.message;
    EXPECT_EQ(built.message, expected.message);
  }
}

}  // namespace
}  // namespace agent_tessel_desktop_lib::commands::errors
