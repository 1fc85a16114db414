/*
 * Ties each added sink to a handle that takes it out of the Registry when destroyed or told to,
 * and holds the filter test applied to each record. An id of 0 means the handle owns nothing,
 * which is how a moved-from handle is left.
 */
#include "quorvel/log/sinks.hpp"

#include "registry.hpp"

namespace quorvel::log {

bool SinkFilter::passes(std::string_view target, Level level) const {
  return level >= least_level && target.starts_with(target_prefix);
}

SinkRegistration::SinkRegistration(SinkRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    // Without this, the sink held so far would stay registered with no handle to remove it.
    remove();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() {
  remove();
}

void SinkRegistration::remove() {
  if (id_ == 0) return;
  // The id is cleared first, so a second remove does nothing.
  Registry::instance().remove(std::exchange(id_, 0));
}

SinkRegistration add_sink(std::shared_ptr<spdlog::sinks::sink> sink, SinkFilter filter,
                          Flush flush) {
  return SinkRegistration(Registry::instance().add(std::move(sink), std::move(filter), flush));
}

void remove_default_sink() {
  Registry& registry = Registry::instance();
  registry.remove(registry.default_sink_id());
}

void flush() {
  Registry::instance().flush();
}

std::uint64_t lost_records() {
  return Registry::instance().lost_records();
}

}  // namespace quorvel::log
