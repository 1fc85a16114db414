#include "history_budget.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string_view>

#include "fixed_texts.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

constexpr std::string_view kInlineImageStart = "![图片](data:image/";

std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

// The bytes each byte of a well-formed UTF-8 text adds, beyond itself, to its escaped JSON
// form: one for the two-character escapes, five for the other controls' \u00XX.
constexpr std::array<std::uint8_t, 256> kEscapeExtra = [] {
  std::array<std::uint8_t, 256> extra{};
  for (int c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) extra[c] = 1;
  return extra;
}();

std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size();
  for (unsigned char c : text) length += kEscapeExtra[c];
  return length;
}

bool is_continuation_byte(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// True when the text changed.
bool drop_inline_images(std::string& text) {
  std::size_t start = text.find(kInlineImageStart);
  if (start == std::string::npos) return false;
  std::string result;
  std::size_t pos = 0;
  for (; start != std::string::npos; start = text.find(kInlineImageStart, pos)) {
    const auto close = text.find(')', start + kInlineImageStart.size());
    if (close == std::string::npos) break;
    result.append(text, pos, start - pos).append(fixed_text::kInlineImageDropped);
    pos = close + 1;
  }
  if (pos == 0) return false;
  result.append(text, pos);
  text = std::move(result);
  return true;
}

// Cuts the text before the first character that makes its escaped length exceed the
// limit. Counting by byte equals counting by character while the text is well-formed; at
// an ill-formed character before the cut the count stops without cutting, as a walk by
// character would. True when the text changed.
bool shorten(std::string& text) {
  // No byte escapes to more than six.
  if (text.size() <= kMaxEscapedTextBytes / 6) return false;
  std::size_t count = 0;
  std::size_t character_start = 0;
  std::size_t pos = 0;
  for (; pos < text.size(); ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!is_continuation_byte(c)) character_start = pos;
    count += 1 + kEscapeExtra[c];
    if (count > kMaxEscapedTextBytes) break;
  }
  if (pos == text.size()) return false;
  std::size_t character_end = character_start;
  if (!quorvel::text::is_valid_utf8(std::string_view(text).substr(0, character_start)) ||
      !quorvel::text::decode_utf8(text, character_end) || character_end <= pos) {
    return false;
  }
  text.resize(character_start);
  text.append("\n").append(fixed_text::kTextShortened);
  return true;
}

// Inline images dropped, then the text shortened; true when either changed it.
bool rewrite_for_cut(std::string& text) {
  const bool without_images = drop_inline_images(text);
  return shorten(text) || without_images;
}

AgentMessage cut_notice() {
  return AgentMessage{"assistant",  std::string(fixed_text::kHistoryCutNotice),
                      std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt};
}

// The notice's size and the brackets and comma around it.
std::size_t cut_base_size() {
  return saturating_add(message_size(cut_notice()), 3);
}

// A member's bytes in compact JSON: its quoted key, the colon and the value.
std::size_t member_size(std::string_view key, std::size_t value_size) {
  return key.size() + 3 + value_size;
}

std::size_t string_size(std::string_view text) {
  return escaped_length(text) + 2;
}

std::size_t string_size(const std::string& text) {
  return string_size(std::string_view(text));
}

std::size_t string_size(const std::optional<std::string>& text) {
  return text ? string_size(*text) : 4;  // null
}

bool all_well_formed(const AgentMessage& message) {
  for (const auto* text : {&message.timestamp, &message.tool_call_id, &message.tool_name,
                           &message.tool_phase, &message.assistant_phase}) {
    if (*text && !quorvel::text::is_valid_utf8(**text)) return false;
  }
  return quorvel::text::is_valid_utf8(message.role) && quorvel::text::is_valid_utf8(message.text);
}

}  // namespace

// Counted rather than written: sizing is most of the budget's cost on a long history.
// The writer replaces ill-formed UTF-8, which such a message leaves to it.
std::size_t message_size(const AgentMessage& message) {
  if (!all_well_formed(message)) return to_json_text(message).size();
  constexpr std::size_t kBracesAndCommas = 2 + 7;
  const std::size_t failed_size = message.tool_failed == false ? 5 : 4;  // false; true or null
  return kBracesAndCommas + member_size("role", string_size(message.role)) +
         member_size("text", string_size(message.text)) +
         member_size("timestamp", string_size(message.timestamp)) +
         member_size("tool_call_id", string_size(message.tool_call_id)) +
         member_size("tool_name", string_size(message.tool_name)) +
         member_size("tool_phase", string_size(message.tool_phase)) +
         member_size("tool_failed", failed_size) +
         member_size("assistant_phase", string_size(message.assistant_phase));
}

AgentMessage shortened_for_budget(AgentMessage message) {
  rewrite_for_cut(message.text);
  return message;
}

bool NewestFirstBudget::add_older(AgentMessage message) {
  if (settled_) return false;
  const std::size_t size = message_size(message);
  kept_.push_back({std::move(message), size});
  if (cutting_) {
    if (!fits_the_cut(kept_.back())) kept_.pop_back();
    return !settled_;
  }
  whole_size_ = saturating_add(whole_size_, saturating_add(size, 1));
  if (whole_size_ > kHistoryBudgetBytes) start_cutting();
  return !settled_;
}

bool NewestFirstBudget::fits_the_cut(SizedMessage& kept) {
  if (rewrite_for_cut(kept.message.text)) kept.size = message_size(kept.message);
  const std::size_t sum = saturating_add(cut_size_, saturating_add(kept.size, 1));
  if (sum > kHistoryBudgetBytes) {
    settled_ = true;
    return false;
  }
  cut_size_ = sum;
  return true;
}

void NewestFirstBudget::start_cutting() {
  cutting_ = true;
  cut_size_ = cut_base_size();
  auto first_left_out = kept_.begin();
  while (first_left_out != kept_.end() && fits_the_cut(*first_left_out)) ++first_left_out;
  kept_.erase(first_left_out, kept_.end());
}

std::vector<AgentMessage> NewestFirstBudget::finish() && {
  std::vector<AgentMessage> answer;
  answer.reserve(kept_.size() + 1);
  if (cutting_) answer.push_back(cut_notice());
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) answer.push_back(std::move(it->message));
  return answer;
}

void OldestFirstBudget::add_newer(AgentMessage message) {
  if (cutting_) rewrite_for_cut(message.text);
  const std::size_t size = message_size(message);
  if (!cutting_) {
    whole_size_ = saturating_add(whole_size_, saturating_add(size, 1));
    kept_.push_back({std::move(message), size});
    if (whole_size_ > kHistoryBudgetBytes) start_cutting();
    return;
  }
  if (size >= kHistoryBudgetBytes) {
    // Nothing older can follow a message that leaves no room for itself.
    kept_.clear();
    cut_size_ = cut_base_size();
    return;
  }
  kept_.push_back({std::move(message), size});
  cut_size_ += size + 1;
  drop_what_no_longer_fits();
}

void OldestFirstBudget::start_cutting() {
  cutting_ = true;
  // From the newest back, as the rule reads: the first message that does not fit ends
  // the answer, whatever older ones would.
  cut_size_ = cut_base_size();
  auto first_kept = kept_.end();
  while (first_kept != kept_.begin()) {
    SizedMessage& older = *std::prev(first_kept);
    if (rewrite_for_cut(older.message.text)) older.size = message_size(older.message);
    const std::size_t sum = saturating_add(cut_size_, saturating_add(older.size, 1));
    if (sum > kHistoryBudgetBytes) break;
    cut_size_ = sum;
    --first_kept;
  }
  kept_.erase(kept_.begin(), first_kept);
}

void OldestFirstBudget::drop_what_no_longer_fits() {
  // Each kept size is below the budget and the sum was within it before the newest was
  // added, so the sum cannot have saturated.
  while (cut_size_ > kHistoryBudgetBytes && !kept_.empty()) {
    cut_size_ -= kept_.front().size + 1;
    kept_.pop_front();
  }
}

std::vector<AgentMessage> OldestFirstBudget::finish() && {
  std::vector<AgentMessage> answer;
  answer.reserve(kept_.size() + 1);
  if (cutting_) answer.push_back(cut_notice());
  for (auto& kept : kept_) answer.push_back(std::move(kept.message));
  return answer;
}

std::vector<AgentMessage> bounded_history(std::vector<AgentMessage> messages) {
  NewestFirstBudget budget;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!budget.add_older(std::move(*it))) break;
  }
  return std::move(budget).finish();
}

}  // namespace agentd::agent_projects
