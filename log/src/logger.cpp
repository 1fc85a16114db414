/*
 * Routes each record to the sinks whose filter accepts it and keeps a sink's exceptions away from
 * the code that logs. Logger::emit goes to the one Registry, which builds a single spdlog message
 * and tests it against the entries under the shared lock. Adding or removing a sink takes the
 * exclusive lock and recomputes the least level held in each logger. A sink that throws has its
 * loss counted and is reported once through the other sinks, or on standard error when none of
 * them delivers the report.
 */
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorvel/log/log.hpp"
#include "registry.hpp"

namespace quorvel::log {
namespace {

// Where the registry's own records about its sinks are written.
constexpr std::string_view kOwnTarget = "quorvel::log";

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
  // Reached only by a value outside the enumerators.
  return spdlog::level::err;
}

// Runs one call into a sink; the exception's text when it threw.
template <typename Call>
std::optional<std::string> guarded(Call&& call) {
  // An empty result means success, so `!guarded(...)` reads as "the call worked".
  try {
    call();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("an unknown failure");
  }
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

// A new logger keeps nothing until Registry::logger stores the level its sinks ask for.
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
  // Calls add on this object, not add_sink: that would enter Registry::instance() again while its
  // static is still being initialised.
  default_sink_id_ =
      add(std::move(standard_error), SinkFilter{"", Level::warn}, Flush::after_warnings);
}

Logger& Registry::logger(std::string_view target) {
  {
    std::shared_lock lock(mutex_);
    if (auto found = loggers_.find(target); found != loggers_.end()) return *found->second;
  }
  std::unique_lock lock(mutex_);
  // Another thread may have added the target between the two locks; try_emplace then leaves that
  // logger in place and `inserted` is false.
  auto [position, inserted] = loggers_.try_emplace(std::string(target), nullptr);
  if (inserted) {
    position->second = std::make_unique<Logger>(std::string(target));
    // Done under the write lock, so no sink can come or go between working out the level and
    // storing it.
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
  std::shared_ptr<Failures> failures;
  {
    // Waits for records being written to finish; once the entry is erased, emit no longer reaches
    // the sink.
    std::unique_lock lock(mutex_);
    std::erase_if(sinks_, [&](Entry& entry) {
      if (entry.id != id) return false;
      removed = std::move(entry.sink);
      failures = entry.failures;
      return true;
    });
    update_levels();
  }
  // An id that matches no entry, such as one already removed, ends here.
  if (!removed) return;
  // Flushes after the write lock is released, so a slow device does not hold up other threads'
  // records.
  const bool flushed = !guarded([&] { removed->flush(); });
  // A failed last flush counts as one more loss: two lost records and a failed flush are reported
  // as 3.
  const std::uint64_t lost = failures->lost_records.load() + (flushed ? 0 : 1);
  if (lost == 0) return;
  std::shared_lock lock(mutex_);
  report(nullptr, kOwnTarget,
         fmt::format("a log output was removed after losing {} records", lost));
}

void Registry::emit(const Logger& logger, Level level, std::string_view text) {
  // The message views `text` and the logger's name without owning them, so it must not outlive
  // this call.
  const spdlog::details::log_msg message(logger.target(), to_spdlog(level), text);
  std::shared_lock lock(mutex_);
  for (const Entry& entry : sinks_) {
    if (!entry.filter.passes(logger.target(), level)) continue;
    write(entry, message, level);
  }
}

void Registry::write(const Entry& entry, const spdlog::details::log_msg& message,
                     Level level) const {
  // Log and flush are guarded together: a record that was accepted but could not be flushed counts
  // as lost too.
  const auto failure = guarded([&] {
    entry.sink->log(message);
    if (level >= Level::warn || entry.flush == Flush::after_every_record) entry.sink->flush();
  });
  if (failure) {
    note_failure(entry, std::string_view(message.logger_name.data(), message.logger_name.size()),
                 *failure);
  }
}

void Registry::note_failure(const Entry& entry, std::string_view target,
                            std::string_view why) const {
  entry.failures->lost_records.fetch_add(1, std::memory_order_relaxed);
  lost_records_.fetch_add(1, std::memory_order_relaxed);
  // exchange gives back the old value, so when several threads fail at once only one goes on to
  // report. The flag does not stop emit from offering later records to the sink.
  if (entry.failures->reported.exchange(true)) return;
  report(&entry, target,
         fmt::format("a log output failed and loses its records from now on: {}", why));
}

void Registry::report(const Entry* failed, std::string_view target, const std::string& text) const {
  const spdlog::details::log_msg message(target, spdlog::level::warn, text);
  bool delivered = false;
  // Sinks are called directly and not through write, whose note_failure would lead back into this
  // method.
  for (const Entry& entry : sinks_) {
    if (&entry == failed || entry.failures->reported.load()) continue;
    if (!entry.filter.passes(target, Level::warn)) continue;
    // A second sink that fails here says so at its own next record.
    delivered |= !guarded([&] {
      entry.sink->log(message);
      entry.sink->flush();
    });
  }
  if (!delivered) {
    std::fprintf(stderr, "[warn] [%.*s] %s\n", static_cast<int>(target.size()), target.data(),
                 text.c_str());
  }
}

// One failing sink does not keep the rest from being flushed; its failure counts as one lost
// record.
void Registry::flush() {
  std::shared_lock lock(mutex_);
  for (const Entry& entry : sinks_) {
    if (const auto failure = guarded([&] { entry.sink->flush(); })) {
      note_failure(entry, kOwnTarget, *failure);
    }
  }
}

// With filters {"", warn} and {"agentd", debug}, "agentd::daemon" gets debug and "veyra::udp" gets
// warn. A target that no filter takes gets kNothingKept. The caller holds the lock.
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
