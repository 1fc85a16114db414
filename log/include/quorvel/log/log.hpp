#pragma once
// Log records with a target ("agentd::daemon", "veyra::udp", ...) and a level. Code
// writes through the Logger of its target; the application decides where records go by
// adding sinks (quorvel/log/sinks.hpp), each keeping the records whose target starts
// with its prefix at or above its level. A record no sink keeps is never formatted.
//
// Secrets stay out by construction: key types have no formatter, so a record that
// names one does not compile. Never give them one.

#include <atomic>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvel::log {

enum class Level { trace, debug, info, warn, error };

std::string_view level_name(Level level);

class Logger {
 public:
  // The logger of `target`, created on first use and kept for the whole program: the
  // reference stays valid. Thread-safe.
  static Logger& of(std::string_view target);

  const std::string& target() const { return target_; }
  // Whether some sink keeps records of this level from this target.
  bool enabled(Level level) const {
    return static_cast<int>(level) >= least_kept_.load(std::memory_order_relaxed);
  }

  template <class... Args>
  void write(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level)) return;
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    emit(level, std::string_view(text.data(), text.size()));
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::trace, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::error, format, std::forward<Args>(args)...);
  }

  // Only the registry makes loggers; public for its container.
  explicit Logger(std::string target);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  friend class Registry;
  void emit(Level level, std::string_view text) const;

  std::string target_;
  // The least level any sink keeps from this target; above every level when none does.
  std::atomic<int> least_kept_;
};

// Shorthand for Logger::of.
inline Logger& logger(std::string_view target) {
  return Logger::of(target);
}

}  // namespace quorvel::log
