#pragma once
// A sink that keeps records in memory, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/log/sinks.hpp"

namespace quorvel::log {

struct Record {
  std::string target;
  Level level;
  std::string message;

  bool operator==(const Record&) const = default;
};

// Captures the records its filter passes from construction to destruction.
class Capture {
 public:
  explicit Capture(SinkFilter filter = {"", Level::trace});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The messages of the records whose target is exactly `target`.
  std::vector<std::string> messages(std::string_view target) const;

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<Store> store_;
  SinkRegistration registration_;
};

}  // namespace quorvel::log
