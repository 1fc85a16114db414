/*
 * Turns start at login on and off by writing or removing a single desktop entry file, whose
 * presence is the whole state. Callers get the location from entry_path() and pass it to the other
 * functions; enable() fills the file with entry_text(), which relies on exec_argument() for
 * quoting. Underlying system errors are reduced to two fixed ones, one for reading and one for
 * changing.
 */
#include "agent_tessel_desktop_lib/autostart.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/xdg.hpp"
#include "quorvel/sys/path_ops.hpp"

namespace agent_tessel_desktop_lib::autostart {

agentd::types::TesselError read_failed() {
  return agentd::types::TesselError::create("native_error", "无法读取系统登录启动状态。");
}
agentd::types::TesselError change_failed() {
  return agentd::types::TesselError::create("native_error",
                                            "无法修改登录启动，请检查系统设置或查看日志。");
}

std::optional<std::filesystem::path> entry_path() {
  const auto config = xdg_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart" / (std::string(config::identifier) + ".desktop");
}

// Works in two passes, quoting first and string escaping second, and the order matters because the
// second pass must also double the backslashes the first one added. For example, /a$b becomes
// "/a\$b" and then "/a\\$b", while a single backslash in the path ends up as four.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$') quoted += '\\';
    if (c == '\\')
      quoted += "\\\\";  // an escaped backslash inside quotes, itself escaped
    else if (c == '%')
      quoted += "%%";
    else
      quoted += c;
  }
  quoted += '"';
  // The Exec key is a string value: its backslashes are escaped once more.
  std::string value;
  for (const char c : quoted) value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return value;
}

std::string entry_text(const std::filesystem::path& executable) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(config::product_name) +
         "\nExec=" + exec_argument(executable.string()) + " " +
         std::string(config::background_argument) + "\nX-GNOME-Autostart-enabled=true\n";
}

agentd::types::Result<bool> is_enabled(const std::filesystem::path& entry) {
  const auto info = quorvel::sys::link_status(entry);
  // Something other than a regular file at this path, such as a folder, counts as not enabled
  // rather than as an error.
  if (info) return S_ISREG(info->st_mode);
  if (info.error() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(read_failed());
}

agentd::types::Result<> disable(const std::filesystem::path& entry) {
  const auto removed = quorvel::sys::remove_file(entry);
  if (removed || removed.error() == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(change_failed());
}

agentd::types::Result<> enable(const std::filesystem::path& entry,
                               const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::create_directories(entry.parent_path(), ec);
  if (ec) return std::unexpected(change_failed());
  // Appended piece by piece: g++ 12 at -O2 and above warns falsely (-Wrestrict) on
  // "." + std::string.
  std::string temporary_name = ".";
  temporary_name += entry.filename().string();
  temporary_name += ".tmp";
  // Kept in the entry's own folder so that the rename stays within one file system and replaces an
  // older entry in a single step.
  const auto temporary = entry.parent_path() / temporary_name;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << entry_text(executable);
    // Flushed before the check, since a full disk may only show when the buffered text is written
    // out. The enclosing block closes the stream before the rename.
    out.flush();
    if (!out.good()) {
      std::filesystem::remove(temporary, ec);
      return std::unexpected(change_failed());
    }
  }
  if (std::rename(temporary.c_str(), entry.c_str()) != 0) {
    // The removal's own result is ignored; the caller gets the same error either way.
    std::filesystem::remove(temporary, ec);
    return std::unexpected(change_failed());
  }
  return {};
}

}  // namespace agent_tessel_desktop_lib::autostart
