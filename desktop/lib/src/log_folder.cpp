#include "agent_tessel_desktop_lib/log_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "agent_tessel_desktop_lib/config.hpp"
#include "agent_tessel_desktop_lib/xdg.hpp"

namespace agent_tessel_desktop_lib::runtime {

namespace {

std::string failure(const char* what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Drops every record whose logger name (its target) does not pass the filter.
class TargetFilterSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit TargetFilterSink(std::vector<spdlog::sink_ptr> sinks) : sinks_(std::move(sinks)) {}

 protected:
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
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(failure("cannot protect", folder));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(failure("cannot list", folder));
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    ::close(dir);
    return std::unexpected(failure("cannot list", folder));
  }
  std::expected<void, std::string> result;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      result = std::unexpected(failure("cannot read", folder / entry->d_name));
      break;
    }
    if (!S_ISREG(info.st_mode)) continue;  // links, folders and the rest keep their modes
    if (::fchmodat(dir, entry->d_name, 0600, 0) != 0) {
      result = std::unexpected(failure("cannot protect", folder / entry->d_name));
      break;
    }
    errno = 0;
  }
  if (result && errno != 0) result = std::unexpected(failure("cannot list", folder));
  ::closedir(listing);
  return result;
}

bool log_filter(std::string_view target) {
  return target.starts_with("agent_tessel_desktop");
}

std::expected<void, std::string> open_log_files(const std::filesystem::path& folder) {
  std::vector<spdlog::sink_ptr> outputs;
  try {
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
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
  }
  return {};
}

}  // namespace agent_tessel_desktop_lib::runtime
