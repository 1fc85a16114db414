#pragma once
// The log folder and the log files: made private before anything else, records of the
// desktop's own targets only, at Info and above, in rotated files and on standard output.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace agent_tessel_desktop_lib::runtime {

// $XDG_STATE_HOME/dev.agent-tessel.desktop/logs (default ~/.local/state/...); nothing
// without either variable.
std::optional<std::filesystem::path> log_folder();

// Creates `folder` with its parents, sets it to 0700 and every regular file directly in
// it to 0600 (symbolic links and subfolders untouched). The first error is returned.
std::expected<void, std::string> protect_log_directory(const std::filesystem::path& folder);

// Whether a record of `target` may be written: only targets starting with
// "agent_tessel_desktop" pass.
bool log_filter(std::string_view target);

// Sends the desktop's records (Info and above, filtered by target) to "quorvel.log" in
// `folder` (1,000,000 bytes per file, rotated) and to standard output. Every logger made by
// logger() shares these sinks; the default logger (other modules) is filtered out.
std::expected<void, std::string> open_log_files(const std::filesystem::path& folder);

}  // namespace agent_tessel_desktop_lib::runtime
