/*
 * Prepares a private log folder and attaches the program's log outputs, both using the same
 * filter. Standard output is installed first and needs no folder; open_file() then adds the
 * rotating file and expects the folder to exist, which protect_log_directory() sees to. That
 * function tightens files left from earlier runs, while the handlers from private_files() cover
 * those opened later.
 */
#include "agent_tessel_desktop_lib/log_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/xdg.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/path_ops.hpp"

namespace agent_tessel_desktop_lib::runtime {

namespace {

std::string failure(const char* what, const std::filesystem::path& path, std::error_code error) {
  return std::string(what) + " " + path.string() + ": " + error.message();
}

// Every file the rotating sink opens (the first, and each one a rotation starts) is made
// before the open with mode 0600, so no record is ever readable by others, and is set to
// 0600 after it in case it was there already with a wider mode.
spdlog::file_event_handlers private_files() {
  spdlog::file_event_handlers handlers;
  // This open only makes sure the file exists with the narrow mode; without O_TRUNC, records
  // already in it are kept.
  handlers.before_open = [](const spdlog::filename_t& name) {
    (void)quorvel::sys::open_file(name, O_WRONLY | O_CREAT | O_APPEND, 0600);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    if (file != nullptr) (void)quorvel::sys::set_mode(::fileno(file), 0600);
  };
  return handlers;
}

}  // namespace

std::optional<std::filesystem::path> log_folder() {
  const auto state = xdg_folder("XDG_STATE_HOME", ".local/state");
  if (!state) return std::nullopt;
  return *state / config::identifier / "logs";
}

std::expected<void, std::string> protect_log_directory(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(failure("cannot create", folder, ec));
  // The folder is closed to others before its files are handled one by one. An error further down
  // returns at once and leaves the modes already changed as they are.
  if (auto set = quorvel::sys::set_path_mode(folder, 0700); !set) {
    return std::unexpected(failure("cannot protect", folder, set.error()));
  }
  // Entries are examined and changed through this descriptor, so the work stays with the folder
  // opened here even if its path is renamed meanwhile.
  auto dir = quorvel::sys::open_file(folder, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(failure("cannot list", folder, dir.error()));
  auto names = quorvel::sys::folder_entry_names(dir->get());
  if (!names) return std::unexpected(failure("cannot list", folder, names.error()));
  for (const auto& name : *names) {
    auto info = quorvel::sys::link_status_at(dir->get(), name);
    if (!info) return std::unexpected(failure("cannot read", folder / name, info.error()));
    if (!S_ISREG(info->st_mode)) continue;  // links, folders and the rest keep their modes
    if (auto set = quorvel::sys::set_mode_at(dir->get(), name, 0600); !set) {
      return std::unexpected(failure("cannot protect", folder / name, set.error()));
    }
  }
  return {};
}

const quorvel::log::SinkFilter& log_filter() {
  // Made once on first use and kept until the program ends, so the returned reference stays valid.
  static const quorvel::log::SinkFilter filter{"agent_tessel_desktop", quorvel::log::Level::info};
  return filter;
}

LogOutputs LogOutputs::install() {
  LogOutputs outputs;
  outputs.sinks_.push_back(quorvel::log::add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>(),
                                                  log_filter(),
                                                  quorvel::log::Flush::after_every_record));
  // Removed only after the new sink is in place, so there is no moment without an output.
  quorvel::log::remove_default_sink();
  return outputs;
}

std::expected<void, std::string> LogOutputs::open_file(const std::filesystem::path& folder) {
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // Rotation keeps five older files beside the current one, so the logs take up to about 6 MB in
    // six files. The `false` means an existing file is continued at start instead of rotated.
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (folder / "quorvel.log").string(), 1'000'000, 5, false, private_files());
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string("cannot open the log file: ") + e.what());
  }
  // Reached only once the file is open; after a failure the outputs already installed go on
  // unchanged.
  sinks_.push_back(quorvel::log::add_sink(std::move(file), log_filter(),
                                          quorvel::log::Flush::after_every_record));
  return {};
}

}  // namespace agent_tessel_desktop_lib::runtime
