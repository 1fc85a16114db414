#pragma once
// The program's loggers and sinks. Loggers are never destroyed, so a Logger& stays
// valid; sinks are added and removed at any time, and each change recomputes the least
// level every logger must format.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "quorvel/log/sinks.hpp"

namespace quorvel::log {

class Registry {
 public:
  static Registry& instance();

  Logger& logger(std::string_view target);
  std::uint64_t add(std::shared_ptr<spdlog::sinks::sink> sink, SinkFilter filter, Flush flush);
  void remove(std::uint64_t id);
  void emit(const Logger& logger, Level level, std::string_view text);
  void flush();

  std::uint64_t default_sink_id() const { return default_sink_id_; }

 private:
  Registry();
  struct Entry {
    std::uint64_t id;
    SinkFilter filter;
    Flush flush;
    std::shared_ptr<spdlog::sinks::sink> sink;
  };
  // Needs the write lock.
  void update_levels();
  int least_kept(std::string_view target) const;

  // Readers are records being written; writers change the loggers or the sinks.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::vector<Entry> sinks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t default_sink_id_ = 0;
};

}  // namespace quorvel::log
