#pragma once
// Shared pieces of the history fuzz targets: an in-memory byte source, one memory file
// reused for every input, and the checks every message must pass.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "agentd/agent_projects/records.hpp"
#include "history_budget.hpp"
#include "line_reader.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects::fuzzing {

// Bytes given out at most `step` at a time, as a pipe or a slow file would.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::optional<std::size_t> read(char* buffer, std::size_t capacity) override {
    const std::size_t count = std::min({capacity, step_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
  std::size_t step_;
};

// One anonymous memory file for the whole run, refilled for every input.
inline int memory_file(std::string_view bytes) {
  static const int fd = ::memfd_create("history-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

inline bool one_of(const std::optional<std::string>& value,
                   std::initializer_list<std::string_view> words) {
  return !value || std::find(words.begin(), words.end(), *value) != words.end();
}

// What every message of a reader holds, whatever the line was.
inline void check_message(const AgentMessage& message) {
  if (message.role != "user" && message.role != "assistant" && message.role != "tool" &&
      message.role != "summary") {
    std::abort();
  }
  if (!quorvel::text::is_valid_utf8(message.text)) std::abort();
  if (message.timestamp && !quorvel::text::is_valid_utf8(*message.timestamp)) std::abort();
  if (!one_of(message.tool_phase, {"input", "output"})) std::abort();
  if (!one_of(message.assistant_phase, {"final_answer", "commentary"})) std::abort();
  if (message.assistant_phase && message.role != "assistant") std::abort();
  if (message.role != "tool" &&
      (message.tool_phase || message.tool_name || message.tool_call_id || message.tool_failed)) {
    std::abort();
  }
  // The answer's JSON text reads back as the same record.
  const std::string text = to_json_text(message);
  auto parsed = quorvel::json::parse_strict(text);
  if (!parsed || quorvel::json::dump_compact(*parsed) != text) std::abort();
  // The budget counts that text's bytes without writing it.
  if (message_size(message) != text.size()) std::abort();
}

}  // namespace agentd::agent_projects::fuzzing
