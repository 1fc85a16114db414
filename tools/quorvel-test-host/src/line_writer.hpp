#pragma once
// One JSON object per line on standard output, whole lines only, from any thread.

#include <cstdio>
#include <mutex>

#include "quorvel/json/json.hpp"

namespace quorvel::test_host {

class LineWriter {
 public:
  void write(const quorvel::json::Json& line) {
    const auto text = quorvel::json::dump_compact(line) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace quorvel::test_host
