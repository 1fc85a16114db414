#include "history_budget.hpp"

#include <limits>

#include "fixed_texts.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

constexpr std::string_view kInlineImageStart = "![图片](data:image/";

std::size_t saturating_add(std::size_t a, std::size_t b) {
  std::size_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

std::string without_inline_images(const std::string& text) {
  std::string result;
  std::size_t pos = 0;
  for (;;) {
    const auto start = text.find(kInlineImageStart, pos);
    if (start == std::string::npos) break;
    const auto close = text.find(')', start + kInlineImageStart.size());
    if (close == std::string::npos) break;
    result.append(text, pos, start - pos).append(fixed_text::kInlineImageDropped);
    pos = close + 1;
  }
  if (pos == 0) return text;
  result.append(text, pos);
  return result;
}

std::size_t escaped_length(char32_t c, std::size_t utf8_length) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return c < 0x20 ? 6 : utf8_length;
  }
}

void shorten(std::string& text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = quorvel::text::decode_utf8(text, next);
    if (!c) return;  // message texts come from parsed JSON and are valid UTF-8
    count += escaped_length(*c, next - pos);
    if (count > kMaxEscapedTextBytes) {
      text.resize(pos);
      text.append("\n").append(fixed_text::kTextShortened);
      return;
    }
    pos = next;
  }
}

AgentMessage cut_notice() {
  return AgentMessage{"assistant",  std::string(fixed_text::kHistoryCutNotice),
                      std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt};
}

}  // namespace

std::size_t message_size(const AgentMessage& message) {
  return to_json_text(message).size();
}

AgentMessage shortened_for_budget(AgentMessage message) {
  message.text = without_inline_images(message.text);
  shorten(message.text);
  return message;
}

bool NewestFirstBudget::add_older(AgentMessage message) {
  if (settled_) return false;
  if (cutting_) {
    message = shortened_for_budget(std::move(message));
    const std::size_t size = saturating_add(cut_size_, saturating_add(message_size(message), 1));
    if (size > kHistoryBudgetBytes) {
      settled_ = true;
      return false;
    }
    cut_size_ = size;
    kept_.push_back(std::move(message));
    return true;
  }
  whole_size_ = saturating_add(whole_size_, saturating_add(message_size(message), 1));
  kept_.push_back(std::move(message));
  if (whole_size_ > kHistoryBudgetBytes) start_cutting();
  return !settled_;
}

void NewestFirstBudget::start_cutting() {
  cutting_ = true;
  cut_size_ = saturating_add(message_size(cut_notice()), 3);
  std::vector<AgentMessage> seen = std::move(kept_);
  kept_.clear();
  for (auto& message : seen) {
    if (!add_older(std::move(message))) break;
  }
}

std::vector<AgentMessage> NewestFirstBudget::finish() && {
  std::vector<AgentMessage> answer;
  answer.reserve(kept_.size() + 1);
  if (cutting_) answer.push_back(cut_notice());
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) answer.push_back(std::move(*it));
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
