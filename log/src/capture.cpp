/*
 * Keeps log records in memory so that they can be read back while logging goes on. A Capture
 * registers a sink under its filter; each record that passes is copied, given the project's own
 * level and appended to the store. The readers copy out under the same mutex, so what they return
 * does not change when later records arrive.
 */
#include "quorvel/log/capture.hpp"

#include <functional>

#include <spdlog/sinks/sink.h>

namespace quorvel::log {
namespace {

// spdlog's err and critical both fall to the default and become error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    default:
      return Level::error;
  }
}

}  // namespace

// Shares the store with its Capture: a record being written while the Capture ends
// still has somewhere to go.
class CaptureSink final : public spdlog::sinks::sink {
 public:
  explicit CaptureSink(std::function<void(Record)> keep) : keep_(std::move(keep)) {}
  void log(const spdlog::details::log_msg& message) override {
    // The message only views its name and text, so both are copied before the call returns.
    keep_(Record{std::string(message.logger_name.data(), message.logger_name.size()),
                 from_spdlog(message.level),
                 std::string(message.payload.data(), message.payload.size())});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::function<void(Record)> keep_;
};

Capture::Capture(SinkFilter filter) : store_(std::make_shared<Store>()) {
  auto sink = std::make_shared<CaptureSink>([store = store_](Record record) {
    // Several threads can be in this call at once, because the registry writes records under a
    // shared lock.
    std::lock_guard lock(store->mutex);
    store->records.push_back(std::move(record));
  });
  registration_ = add_sink(std::move(sink), std::move(filter));
}

Capture::~Capture() = default;

std::vector<Record> Capture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

// The target must match whole: "veyra" does not find records of "veyra::udp".
std::vector<std::string> Capture::messages(std::string_view target) const {
  std::vector<std::string> out;
  std::lock_guard lock(store_->mutex);
  for (const Record& record : store_->records) {
    if (record.target == target) out.push_back(record.message);
  }
  return out;
}

}  // namespace quorvel::log
