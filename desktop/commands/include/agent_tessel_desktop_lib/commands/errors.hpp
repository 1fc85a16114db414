#pragma once
// The panel commands' own failures, one constructor each.

#include "agentd/types/error.hpp"

namespace agent_tessel_desktop_lib::commands::errors {

// ("native_error", "请在主面板中生成配对邀请。")
agentd::types::TesselError not_main_window();
// ("native_error", "无法生成配对邀请。")
agentd::types::TesselError invitation_unwritable();
// ("native_error", "网络地址不可用。")
agentd::types::TesselError network_addresses_unusable();
// ("native_error", "无法定位日志目录。")
agentd::types::TesselError log_folder_unknown();
// ("native_error", "无法创建日志目录。")
agentd::types::TesselError log_folder_uncreatable();
// ("native_error", "无法打开日志目录。")
agentd::types::TesselError opener_unstartable();
// ("native_error", "系统未能打开日志目录。")
agentd::types::TesselError opener_failed();
// ("native_error", "打开日志目录失败。")
agentd::types::TesselError open_logs_job_failed();

}  // namespace agent_tessel_desktop_lib::commands::errors
