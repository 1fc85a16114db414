/*
 * Builds the errors that the panel commands raise themselves, as opposed to those handed on from
 * the daemon or the runtime. They share the code "native_error", so only the sentence tells one
 * failure from another. The functions take no input and keep no state, and the unit test repeats
 * each sentence word for word.
 */
#include "agent_tessel_desktop_lib/commands/errors.hpp"

namespace agent_tessel_desktop_lib::commands::errors {

using agentd::types::TesselError;

TesselError not_main_window() {
  return TesselError::create("native_error", "请在主面板中生成配对邀请。");
}
TesselError invitation_unwritable() {
  return TesselError::create("native_error", "无法生成配对邀请。");
}
TesselError network_addresses_unusable() {
  return TesselError::create("native_error", "网络地址不可用。");
}
TesselError log_folder_unknown() {
  return TesselError::create("native_error", "无法定位日志目录。");
}
TesselError log_folder_uncreatable() {
  return TesselError::create("native_error", "无法创建日志目录。");
}
TesselError opener_unstartable() {
  return TesselError::create("native_error", "无法打开日志目录。");
}
TesselError opener_failed() {
  return TesselError::create("native_error", "系统未能打开日志目录。");
}
TesselError open_logs_job_failed() {
  return TesselError::create("native_error", "打开日志目录失败。");
}

}  // namespace agent_tessel_desktop_lib::commands::errors
