#pragma once
// One history line of an agent to the messages it gives.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentd/agent_projects/records.hpp"
#include "tool_outcome.hpp"

namespace agentd::agent_projects {

enum class HistoryFormat { kClaude, kCodex };

// Appends the messages of one line (none when it is not JSON or not of a known kind).
void append_line_messages(HistoryFormat format, std::string_view line,
                          std::vector<AgentMessage>& messages);

// Appends a message unless its text, leading white space aside, is empty or one of the
// agents' injected context blocks. True when a message was appended.
bool push_message(std::vector<AgentMessage>& messages, std::string_view role, std::string text,
                  const std::optional<std::string>& timestamp);

// Appends a "tool" message. A settled outcome keeps even an empty text.
void push_tool_message(std::vector<AgentMessage>& messages, std::string text,
                       const std::optional<std::string>& timestamp, const Json* call_id,
                       std::optional<std::string> tool_name, std::string_view phase,
                       ToolOutcome outcome);

// "final_answer" or "commentary" from an object's "phase" or else its "channel".
std::optional<std::string> assistant_phase(const Json* object);

}  // namespace agentd::agent_projects
