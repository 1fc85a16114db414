/*
 * Turns one JSON history line into zero or more messages, appended to the caller's vector; nothing
 * is remembered between lines. append_line_messages parses the line, takes its timestamp and picks
 * one of two walkers by format. The walkers flatten content to text and hand it to push_message or
 * push_tool_message, which decide whether it is kept. Since a push may append nothing, the walkers
 * note the vector's size beforehand and afterwards set the assistant phase on whatever was added
 * from there.
 */
#include "history_lines.hpp"

#include "content_text.hpp"
#include "fixed_texts.hpp"
#include "json_access.hpp"
#include "quorvel/text/utf8.hpp"

namespace agentd::agent_projects {
namespace {

// Steps by decoded code point, so white space outside ASCII is skipped too, and stops at a byte
// that does not decode. The result views into `text` and lives no longer than it.
std::string_view without_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = quorvel::text::decode_utf8(text, next);
    if (!c || !quorvel::text::is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

// Matches prefixes only: the caller strips leading white space first, and a tag further inside a
// text does not count.
bool is_injected_context(std::string_view text) {
  for (std::string_view tag :
       {"<environment_context>", "<system-reminder>", "<skills_instructions>",
        "<permissions instructions>", "<INSTRUCTIONS>"}) {
    if (text.starts_with(tag)) return true;
  }
  return false;
}

std::optional<std::string> phase_word(std::optional<std::string_view> word) {
  if (word == "final" || word == "final_answer") return "final_answer";
  if (word == "commentary") return "commentary";
  return std::nullopt;
}

// Messages before `first` came from earlier lines and keep their phase; an object without a known
// phase word leaves the new ones with none.
void mark_assistant_phase(std::vector<AgentMessage>& messages, std::size_t first,
                          const Json* object) {
  const auto phase = assistant_phase(object);
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (messages[i].role == "assistant") messages[i].assistant_phase = phase;
  }
}

// Several text parts of one line become one message, split around tool parts.
class PendingTexts {
 public:
  void add(std::string text) { texts_.push_back(std::move(text)); }
  void flush(std::vector<AgentMessage>& messages, std::string_view role,
             const std::optional<std::string>& timestamp) {
    std::string joined;
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts_[i];
    }
    // Emptied so that the next run of text parts starts afresh: parts a and b, a tool call, then c
    // give a and b joined by a line feed, the tool message, and c.
    texts_.clear();
    push_message(messages, role, std::move(joined), timestamp);
  }

 private:
  std::vector<std::string> texts_;
};

void append_claude_line(const Json& line, const std::optional<std::string>& timestamp,
                        std::vector<AgentMessage>& messages) {
  const auto type = string_member(line, "type");
  // The role is the line's own type; a role inside the message object is not read.
  if (type != "user" && type != "assistant") return;
  const std::string_view role = *type;
  const std::size_t first = messages.size();
  const Json* message = member(line, "message");
  const Json* content = member(message, "content");
  if (content && content->is_array()) {
    PendingTexts pending;
    for (const Json& part : *content) {
      const auto part_type = string_member(part, "type");
      if (part_type == "tool_use") {
        // Flushed first, so that text ahead of the tool part also stands ahead of it in the
        // messages.
        pending.flush(messages, role, timestamp);
        auto name = owned(string_member(part, "name"));
        const Json* input = member(part, "input");
        // Built before `name` is moved into the call below. A nameless tool gets the placeholder
        // in its text only; its tool_name stays absent.
        std::string text =
            input ? tool_text(name ? *name : fixed_text::kUnnamedTool, *input) : std::string();
        push_tool_message(messages, std::move(text), timestamp, member(part, "id"), std::move(name),
                          "input", ToolOutcome::kNotAResult);
      } else if (part_type == "tool_result") {
        pending.flush(messages, role, timestamp);
        push_tool_message(messages, flatten_content(member(part, "content")), timestamp,
                          member(part, "tool_use_id"), owned(string_member(part, "name")), "output",
                          structured_tool_outcome(part));
      } else if (std::string text = flatten_part(part); !text.empty()) {
        pending.add(std::move(text));
      }
    }
    pending.flush(messages, role, timestamp);
  } else {
    push_message(messages, role, flatten_content(content), timestamp);
  }
  mark_assistant_phase(messages, first, message);
}

// One failed part outweighs everything, and one undetermined part outweighs successes: succeeded
// with undetermined gives undetermined, and a failed part added to them gives failed. When no part
// counts, as in an empty array, the outcome is undetermined too.
ToolOutcome array_text_outcome(const Json& parts) {
  bool any_kept = false;
  bool any_failed = false;
  bool any_undetermined = false;
  for (const Json& part : parts) {
    if (string_member(part, "type") != "text") continue;
    auto text = string_member(part, "text");
    if (!text) continue;
    const ToolOutcome outcome = codex_tool_failure::text_outcome(*text);
    if (outcome == ToolOutcome::kNotAResult) continue;
    any_kept = true;
    any_failed = any_failed || outcome == ToolOutcome::kFailed;
    any_undetermined = any_undetermined || outcome == ToolOutcome::kUndetermined;
  }
  if (any_failed) return ToolOutcome::kFailed;
  if (!any_kept || any_undetermined) return ToolOutcome::kUndetermined;
  return ToolOutcome::kSucceeded;
}

// The payload's own structured outcome wins when it is settled; only otherwise is the output
// examined, by its shape: array, string, or any other value tried as a structured result itself.
ToolOutcome codex_output_outcome(const Json& payload) {
  const ToolOutcome structured = structured_tool_outcome(payload);
  if (structured == ToolOutcome::kSucceeded || structured == ToolOutcome::kFailed) {
    return structured;
  }
  const Json* output = member(payload, "output");
  if (!output) return ToolOutcome::kUndetermined;
  if (output->is_array()) return array_text_outcome(*output);
  if (output->is_string()) {
    return codex_tool_failure::text_outcome(output->get_ref<const std::string&>());
  }
  return structured_tool_outcome(*output);
}

void append_codex_line(const Json& line, const std::optional<std::string>& timestamp,
                       std::vector<AgentMessage>& messages) {
  if (string_member(line, "type") != "response_item") return;
  const Json* payload = member(line, "payload");
  if (!payload) return;
  const auto type = string_member(payload, "type");
  if (type == "function_call" || type == "custom_tool_call") {
    const Json* arguments = member(payload, "arguments");
    if (!arguments) arguments = member(payload, "input");
    if (!arguments) return;
    // Unlike in append_claude_line, the placeholder for a nameless tool also becomes the message's
    // tool_name.
    const std::string name(string_member(payload, "name").value_or(fixed_text::kUnnamedTool));
    push_tool_message(messages, tool_text(name, *arguments), timestamp, member(payload, "call_id"),
                      name, "input", ToolOutcome::kNotAResult);
  } else if (type == "function_call_output" || type == "custom_tool_call_output") {
    push_tool_message(messages, flatten_content(member(payload, "output")), timestamp,
                      member(payload, "call_id"), std::nullopt, "output",
                      codex_output_outcome(*payload));
  } else if (type == "reasoning") {
    push_message(messages, "summary", flatten_content(member(payload, "summary")), timestamp);
  } else {
    // Any other payload type counts as long as its role is user or assistant.
    const auto role = string_member(payload, "role");
    if (role != "user" && role != "assistant") return;
    const std::size_t first = messages.size();
    push_message(messages, *role, flatten_content(member(payload, "content")), timestamp);
    mark_assistant_phase(messages, first, payload);
  }
}

}  // namespace

bool push_message(std::vector<AgentMessage>& messages, std::string_view role, std::string text,
                  const std::optional<std::string>& timestamp) {
  // `rest` views into `text`, so both tests come before the move; what is stored is the whole
  // text, leading white space included.
  const std::string_view rest = without_leading_white_space(text);
  if (rest.empty() || is_injected_context(rest)) return false;
  messages.push_back(AgentMessage{std::string(role), std::move(text), timestamp, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  return true;
}

void push_tool_message(std::vector<AgentMessage>& messages, std::string text,
                       const std::optional<std::string>& timestamp, const Json* call_id,
                       std::optional<std::string> tool_name, std::string_view phase,
                       ToolOutcome outcome) {
  const std::optional<bool> failed = tool_failed(outcome);
  bool appended;
  // Blank text with a settled outcome goes round push_message, which would drop it and the outcome
  // with it; every other text passes through its filter.
  if (!failed || !quorvel::text::trim_white_space(text).empty()) {
    appended = push_message(messages, "tool", std::move(text), timestamp);
  } else {
    messages.push_back(AgentMessage{"tool", std::move(text), timestamp, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt});
    appended = true;
  }
  // Without an append, back() would be an earlier message, or none at all, and the fields below
  // would land on it.
  if (!appended) return;
  AgentMessage& message = messages.back();
  if (call_id && call_id->is_string()) message.tool_call_id = call_id->get<std::string>();
  message.tool_name = std::move(tool_name);
  message.tool_phase = std::string(phase);
  message.tool_failed = failed;
}

std::optional<std::string> assistant_phase(const Json* object) {
  // The channel is consulted also when the phase is present but not a known word.
  if (auto phase = phase_word(string_member(object, "phase"))) return phase;
  return phase_word(string_member(object, "channel"));
}

void append_line_messages(HistoryFormat format, std::string_view line,
                          std::vector<AgentMessage>& messages) {
  auto value = parse_json_value(line);
  if (!value) return;
  const auto timestamp = owned(string_member(*value, "timestamp"));
  if (format == HistoryFormat::kClaude) {
    append_claude_line(*value, timestamp, messages);
  } else {
    append_codex_line(*value, timestamp, messages);
  }
}

}  // namespace agentd::agent_projects
