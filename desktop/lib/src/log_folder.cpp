/*
 * Locates and protects the log folder, then routes spdlog's output through one filter into a
 * rotating file and standard output. A record goes from a named logger to the shared
 * TargetFilterSink, which tests the logger's name with log_filter() and hands the record to both
 * outputs. open_log_files() sets no file modes, so protect_log_directory() is needed before it for
 * the folder and after it for the new file.
 */
#include "agent_tessel_desktop_lib/log_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/xdg.hpp"
#include "quorvel/sys/file_io.hpp"
#include "quorvel/sys/path_ops.hpp"

namespace agent_tessel_desktop_lib::runtime {

namespace {

std::string failure(const char* what, const std::filesystem::path& path, std::error_code error) {
  return std::string(what) + " " + path.string() + ": " + error.message();
}

// Drops every record whose logger name (its target) does not pass the filter.
class TargetFilterSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TargetFilterSink(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {}

 protected:
  // base_sink calls this with its mutex held, so records pass through one at a time. A sink's
  // log() does not test its own level, hence the should_log() call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!log_filter(std::string_view(msg.logger_name.data(), msg.logger_name.size()))) return;
    for (auto& sink : sinks_) {
      if (sink->should_log(msg.level)) sink->log(msg);
    }
  }
  void flush_() override {
    for (auto& sink : sinks_) sink->flush();
  }

 private:
  std::vector<spdlog::sink_ptr> sinks_;
};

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
  // Set explicitly, because create_directories() follows the umask and leaves the mode of an
  // existing folder alone.
  if (auto set = quorvel::sys::set_path_mode(folder, 0700); !set) {
    return std::unexpected(failure("cannot protect", folder, set.error()));
  }
  // The entries are reached through this one descriptor, so the type check and the mode change
  // work in the same folder even if its path is renamed meanwhile.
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

bool log_filter(std::string_view target) {
  // A plain prefix test: "agent_tessel_desktop_lib::tray" passes, an empty name does not.
  return target.starts_with("agent_tessel_desktop");
}

std::expected<void, std::string> open_log_files(const std::filesystem::path& folder) {
  std::vector<spdlog::sink_ptr> outputs;
  try {
    // Five rotated files are kept beside the current one, so the logs take about 6 x 1,000,000 =
    // 6,000,000 bytes at most. The constructor throws when the file cannot be opened.
    outputs.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (folder / "quorvel.log").string(), 1'000'000, 5));
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string("cannot open the log file: ") + e.what());
  }
  outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto filtered = std::make_shared<TargetFilterSink>(std::move(outputs));
  filtered->set_level(spdlog::level::info);
  // Other modules log through the default logger, whose empty name never passes.
  auto fallback = std::make_shared<spdlog::logger>("", filtered);
  fallback->set_level(spdlog::level::info);
  spdlog::set_default_logger(fallback);
  for (const char* target :
       {"agent_tessel_desktop", "agent_tessel_desktop_lib", "agent_tessel_desktop_lib::runtime",
        "agent_tessel_desktop_lib::tray"}) {
    auto logger = std::make_shared<spdlog::logger>(target, filtered);
    logger->set_level(spdlog::level::info);
    // Info is the lowest level let through, so each record is flushed as it is written and does
    // not sit in a buffer if the process dies.
    logger->flush_on(spdlog::level::info);
    // register_logger() throws on a name already registered, so open_log_files() is meant to run
    // once per process.
    spdlog::register_logger(logger);
  }
  return {};
}

}  // namespace agent_tessel_desktop_lib::runtime
