#pragma once
// Start at login: an XDG autostart entry that runs this program with "--background".
// Display-free; the entry's folder is an argument.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agentd/types/error.hpp"

namespace agent_tessel_desktop_lib::autostart {

// $XDG_CONFIG_HOME/autostart/dev.agent-tessel.desktop.desktop (default ~/.config/...),
// nothing without either variable.
std::optional<std::filesystem::path> entry_path();

// The entry's text for `executable`: Exec holds the quoted path and "--background".
std::string entry_text(const std::filesystem::path& executable);

// A path as one argument of a Desktop Entry's Exec key: double-quoted, with '"', '`', '$'
// and '\' escaped, and the key's own escapes ('\\' for '\', "%%" for '%') applied.
std::string exec_argument(const std::string& path);

// Whether the entry exists; ("native_error", "无法读取系统登录启动状态。") when that
// cannot be told.
agentd::types::Result<bool> is_enabled(const std::filesystem::path& entry);
// Writes the entry for `executable` through a temporary file and a rename; ("native_error",
// "无法修改登录启动，请检查系统设置或查看日志。") on failure.
agentd::types::Result<> enable(const std::filesystem::path& entry,
                               const std::filesystem::path& executable);
// Removes the entry (none is no failure); the same error as enable() on failure.
agentd::types::Result<> disable(const std::filesystem::path& entry);

// ("native_error", "无法读取系统登录启动状态。")
agentd::types::TesselError read_failed();
// ("native_error", "无法修改登录启动，请检查系统设置或查看日志。")
agentd::types::TesselError change_failed();

}  // namespace agent_tessel_desktop_lib::autostart
