/*
 * Builds each of the shell's failures as a fresh TesselError with a fixed code and sentence. Those
 * with "native_error" share that code, so the initialization's log line, which carries the code
 * alone, cannot tell them apart; the sentence does.
 */
#include "agent_tessel_desktop_lib/runtime/errors.hpp"

namespace agent_tessel_desktop_lib::runtime::errors {

using agentd::types::TesselError;

TesselError shutting_down() {
  return TesselError::create("unavailable", "服务正在退出，请稍候。");
}
TesselError starting() {
  return TesselError::create("starting", "本机服务正在启动，请稍候。");
}
TesselError data_folder_unknown() {
  return TesselError::create("native_error", "无法定位应用数据目录。");
}
TesselError daemon_open_failed() {
  return TesselError::create("native_error", "本机服务初始化失败。");
}
// Stands for an identity job that threw; an error that load_or_create returns is passed on
// instead.
TesselError identity_job_failed() {
  return TesselError::create("native_error", "系统凭据存储暂不可用。");
}
TesselError relay_settings_unreadable() {
  return TesselError::create("native_error", "无法读取中继配置。");
}
TesselError relay_settings_unsaved() {
  return TesselError::create("native_error", "无法保存中继配置。");
}
TesselError network_start_timeout() {
  return TesselError::create("native_error", "网络服务启动超时，请检查网络后重试。");
}
TesselError network_not_ready() {
  return TesselError::create("native_error", "网络服务尚未就绪，请重试。");
}

}  // namespace agent_tessel_desktop_lib::runtime::errors
