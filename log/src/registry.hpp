#pragma once
// The program's loggers and sinks. Loggers are never destroyed, so a Logger& stays
// valid; sinks are added and removed at any time, and each change recomputes the least
// level every logger must format.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/log_msg.h>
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
  std::uint64_t lost_records() const { return lost_records_.load(std::memory_order_relaxed); }

  std::uint64_t default_sink_id() const { return default_sink_id_; }

 private:
  Registry();
  // What a sink that threw has cost: shared so that records written under the read lock
  // can count.
  struct Failures {
    std::atomic<std::uint64_t> lost_records{0};
    std::atomic<bool> reported{false};
  };
  struct Entry {
    std::uint64_t id;
    SinkFilter filter;
    Flush flush;
    std::shared_ptr<spdlog::sinks::sink> sink;
    std::shared_ptr<Failures> failures = std::make_shared<Failures>();
  };
  // Needs the write lock.
  void update_levels();
  // Needs the read lock. Writes one record to `entry`; a sink that throws (a full disk, an
  // I/O error) costs that record only, never the caller.
  void write(const Entry& entry, const spdlog::details::log_msg& message, Level level) const;
  // Needs the read lock. Counts a record `entry` lost; says so, and why, the first time.
  void note_failure(const Entry& entry, std::string_view target, std::string_view why) const;
  // Needs the read lock. A warning about the sinks themselves, on every sink that takes
  // `target` and has not failed (never `failed`), or else on standard error.
  void report(const Entry* failed, std::string_view target, const std::string& text) const;
  int least_kept(std::string_view target) const;

  // Readers are records being written; writers change the loggers or the sinks.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_;
  std::vector<Entry> sinks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t default_sink_id_ = 0;
  mutable std::atomic<std::uint64_t> lost_records_{0};
};

}  // namespace quorvel::log
