#pragma once
// Whether a tool result says the call failed.

#include <optional>
#include <string_view>

#include "quorvel/json/json.hpp"

namespace agentd::agent_projects {

using quorvel::json::Json;

enum class ToolOutcome {
  kSucceeded,
  kFailed,
  kUndetermined,  // a result record that does not say
  kNotAResult,    // not a result record at all; other rules may look further
};

// From flags ("is_error", "isError", "exit_code", "exitCode") or a settled promise
// ("status" with "reason" or "value"). `value` need not be an object.
ToolOutcome structured_tool_outcome(const Json& value);

// "tool_failed" of a tool message: true, false, or null for the other two outcomes.
std::optional<bool> tool_failed(ToolOutcome outcome);

namespace codex_tool_failure {
// The outcome of a text holding a JSON result record; prose is not a result record.
ToolOutcome text_outcome(std::string_view text);
}  // namespace codex_tool_failure

}  // namespace agentd::agent_projects
