#pragma once
// The log folder and the log files: made private before anything else, records of the
// desktop's own targets only, at Info and above, in rotated files and on standard output.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/log/sinks.hpp"

namespace agent_tessel_desktop_lib::runtime {

// $XDG_STATE_HOME/dev.agent-tessel.desktop/logs (default ~/.local/state/...); nothing
// without either variable.
std::optional<std::filesystem::path> log_folder();

// Creates `folder` with its parents, sets it to 0700 and every regular file directly in
// it to 0600 (symbolic links and subfolders untouched). The first error is returned.
std::expected<void, std::string> protect_log_directory(const std::filesystem::path& folder);

// The records the application writes: its own targets (those starting with
// "agent_tessel_desktop") at Info and above. Records of every other module are written
// nowhere.
const quorvel::log::SinkFilter& log_filter();

// The application's log outputs, each behind log_filter(); removed when destroyed.
class LogOutputs {
 public:
  // Standard output, in place of the default standard-error sink.
  static LogOutputs install();

  // Adds "quorvel.log" in `folder` (1,000,000 bytes per file, rotated).
  std::expected<void, std::string> open_file(const std::filesystem::path& folder);

 private:
  LogOutputs() = default;
  std::vector<quorvel::log::SinkRegistration> sinks_;
};

}  // namespace agent_tessel_desktop_lib::runtime
