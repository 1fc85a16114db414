#pragma once
// Where records go: the application adds spdlog sinks, each behind a filter on the
// record's target and level. Until removed, a default sink writes warnings and errors of
// every target to standard error, so a program that adds nothing still shows its
// failures.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvel/log/log.hpp"

namespace spdlog::sinks {
class sink;
}

namespace quorvel::log {

struct SinkFilter {
  // A record passes when its target begins with these bytes (a shorter target never
  // does); empty for every target.
  std::string target_prefix;
  Level least_level = Level::info;

  bool passes(std::string_view target, Level level) const;
};

// Keeps a sink added until destroyed or removed. Move-only.
class SinkRegistration {
 public:
  SinkRegistration() = default;
  explicit SinkRegistration(std::uint64_t id) : id_(id) {}
  SinkRegistration(SinkRegistration&& other) noexcept;
  SinkRegistration& operator=(SinkRegistration&& other) noexcept;
  ~SinkRegistration();

  void remove();

 private:
  std::uint64_t id_ = 0;
};

// When a sink is flushed as records reach it.
enum class Flush {
  after_warnings,      // after each record of level warn and above
  after_every_record,  // for files read while the program runs
};

// `sink` must be thread-safe (spdlog's *_mt sinks are); it keeps its own pattern.
[[nodiscard]] SinkRegistration add_sink(std::shared_ptr<spdlog::sinks::sink> sink,
                                        SinkFilter filter, Flush flush = Flush::after_warnings);

// Ends the default standard-error sink; for an application that installs its own.
void remove_default_sink();

// Flushes every sink.
void flush();

// A sink that throws (a full disk, an I/O error, a quota) never reaches the code that logged:
// the record is lost to that sink only, counted here, and the first loss of each sink is
// reported with its cause on the sinks that still work, or else on standard error. The count
// of records lost so far, over every sink.
std::uint64_t lost_records();

}  // namespace quorvel::log
