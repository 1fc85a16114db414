#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorvel/log/log.hpp"
#include "registry.hpp"

namespace quorvel::log {
namespace {

// Above every level: nothing is formatted.
constexpr int kNothingKept = static_cast<int>(Level::error) + 1;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
  }
  return "error";
}

Logger::Logger(std::string target) : target_(std::move(target)), least_kept_(kNothingKept) {}

Logger& Logger::of(std::string_view target) {
  return Registry::instance().logger(target);
}

void Logger::emit(Level level, std::string_view text) const {
  Registry::instance().emit(*this, level, text);
}

Registry& Registry::instance() {
  // Never destroyed: records written while static objects are torn down still find it.
  static Registry* registry = new Registry();
  return *registry;
}

Registry::Registry() {
  auto standard_error = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  standard_error->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  default_sink_id_ =
      add(std::move(standard_error), SinkFilter{"", Level::warn}, Flush::after_warnings);
}

Logger& Registry::logger(std::string_view target) {
  {
    std::shared_lock lock(mutex_);
    if (auto found = loggers_.find(target); found != loggers_.end()) return *found->second;
  }
  std::unique_lock lock(mutex_);
  auto [position, inserted] = loggers_.try_emplace(std::string(target), nullptr);
  if (inserted) {
    position->second = std::make_unique<Logger>(std::string(target));
    position->second->least_kept_.store(least_kept(target), std::memory_order_relaxed);
  }
  return *position->second;
}

std::uint64_t Registry::add(std::shared_ptr<spdlog::sinks::sink> sink, SinkFilter filter,
                            Flush flush) {
  std::unique_lock lock(mutex_);
  const std::uint64_t id = next_id_++;
  sinks_.push_back(Entry{id, std::move(filter), flush, std::move(sink)});
  update_levels();
  return id;
}

void Registry::remove(std::uint64_t id) {
  std::shared_ptr<spdlog::sinks::sink> removed;
  {
    std::unique_lock lock(mutex_);
    std::erase_if(sinks_, [&](Entry& entry) {
      if (entry.id != id) return false;
      removed = std::move(entry.sink);
      return true;
    });
    update_levels();
  }
  if (removed) removed->flush();
}

void Registry::emit(const Logger& logger, Level level, std::string_view text) {
  const spdlog::details::log_msg message(logger.target(), to_spdlog(level), text);
  std::shared_lock lock(mutex_);
  for (const Entry& entry : sinks_) {
    if (!entry.filter.passes(logger.target(), level)) continue;
    entry.sink->log(message);
    if (level >= Level::warn || entry.flush == Flush::after_every_record) entry.sink->flush();
  }
}

void Registry::flush() {
  std::shared_lock lock(mutex_);
  for (const Entry& entry : sinks_) entry.sink->flush();
}

int Registry::least_kept(std::string_view target) const {
  int least = kNothingKept;
  for (const Entry& entry : sinks_) {
    if (!target.starts_with(entry.filter.target_prefix)) continue;
    least = std::min(least, static_cast<int>(entry.filter.least_level));
  }
  return least;
}

void Registry::update_levels() {
  for (auto& [target, logger] : loggers_) {
    logger->least_kept_.store(least_kept(target), std::memory_order_relaxed);
  }
}

}  // namespace quorvel::log
