#pragma once
// The shell's own failures ("native_error" with a Chinese sentence) and the answers of
// the service check, one constructor each.

#include "agentd/types/error.hpp"

namespace agent_tessel_desktop_lib::runtime::errors {

// ("unavailable", "服务正在退出，请稍候。")
agentd::types::TesselError shutting_down();
// ("starting", "本机服务正在启动，请稍候。")
agentd::types::TesselError starting();
// ("native_error", "无法定位应用数据目录。")
agentd::types::TesselError data_folder_unknown();
// ("native_error", "本机服务初始化失败。")
agentd::types::TesselError daemon_open_failed();
// ("native_error", "系统凭据存储暂不可用。")
agentd::types::TesselError identity_job_failed();
// ("native_error", "无法读取中继配置。")
agentd::types::TesselError relay_settings_unreadable();
// ("native_error", "无法保存中继配置。")
agentd::types::TesselError relay_settings_unsaved();
// ("native_error", "网络服务启动超时，请检查网络后重试。")
agentd::types::TesselError network_start_timeout();
// ("native_error", "网络服务尚未就绪，请重试。")
agentd::types::TesselError network_not_ready();

}  // namespace agent_tessel_desktop_lib::runtime::errors
