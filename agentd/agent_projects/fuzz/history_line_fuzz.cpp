// History text of either agent: the line readers split it exactly at its line feeds and
// stop at the first line that is not UTF-8, forwards and backwards alike, whatever the
// chunk size; every line ends in well-formed messages or none, and the budget keeps any
// list of them within its bytes.
//
// The first input byte chooses the agent's format and the reader's chunk size; the input's
// size, for a third of the inputs, a short longest line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "history_budget.hpp"
#include "history_lines.hpp"
#include "line_reader.hpp"

namespace {

using namespace agentd::agent_projects;

// The lines as the readers define them, computed the plain way.
std::vector<std::string_view> expected_lines(std::string_view text, std::size_t max_line) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (line.size() > max_line) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!quorvel::text::is_valid_utf8(line)) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const HistoryFormat format = data[0] & 1 ? HistoryFormat::kCodex : HistoryFormat::kClaude;
  const std::size_t chunk = 1 + (data[0] >> 1) % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t max_line = size % 3 == 0 ? 16 + size % 200 : kMaxHistoryLineBytes;
  const auto expected = expected_lines(text, max_line);

  fuzzing::MemorySource source(text, 1 + (data[0] >> 2) % 7);
  LineReader reader(source, chunk, max_line);
  std::vector<std::string> lines;
  std::vector<AgentMessage> messages;
  OldestFirstBudget forwards;
  while (auto line = reader.next()) {
    lines.emplace_back(*line);
    std::vector<AgentMessage> line_messages;
    append_line_messages(format, *line, line_messages);
    for (auto& message : line_messages) {
      fuzzing::check_message(message);
      forwards.add_newer(message);
      messages.push_back(std::move(message));
    }
  }
  if (lines.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != expected[i]) std::abort();
  }

  // Backwards over the bytes the forward reader took, as the reader of plain files does.
  const int fd = fuzzing::memory_file(text);
  ReverseLineReader backwards(fd, reader.consumed(), max_line);
  std::size_t remaining = lines.size();
  while (auto line = backwards.previous()) {
    if (remaining == 0 || *line != lines[remaining - 1]) std::abort();
    --remaining;
  }
  if (remaining != 0) std::abort();

  const auto kept = bounded_history(std::move(messages));
  if (std::move(forwards).finish() != kept) std::abort();
  if (to_json_text(kept).size() > kHistoryBudgetBytes) std::abort();
  for (const auto& message : kept) fuzzing::check_message(message);
  return 0;
}
