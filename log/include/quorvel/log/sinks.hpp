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

// `sink` must be thread-safe (spdlog's *_mt sinks are); it keeps its own pattern.
[[nodiscard]] SinkRegistration add_sink(std::shared_ptr<spdlog::sinks::sink> sink,
                                        SinkFilter filter);

// Ends the default standard-error sink; for an application that installs its own.
void remove_default_sink();

// Flushes every sink (records of level warn and above are flushed as they are written).
void flush();

}  // namespace quorvel::log
