/*
 * Classifies a tool result by the strongest evidence it carries: flags and exit codes first, then
 * a settled promise, then the mere presence of known keys. A promise's value is judged by the same
 * function again, so nested results work too.
 */
#include "tool_outcome.hpp"

#include "json_access.hpp"

namespace agentd::agent_projects {

ToolOutcome structured_tool_outcome(const Json& value) {
  bool any_flag = false;
  bool failed = false;
  for (std::string_view key : {"is_error", "isError"}) {
    const Json* flag = member(value, key);
    if (flag && flag->is_boolean()) {
      any_flag = true;
      // One failing sign outweighs the others: {"is_error":false,"exit_code":1} gives kFailed.
      failed = failed || flag->get<bool>();
    }
  }
  for (std::string_view key : {"exit_code", "exitCode"}) {
    if (auto code = as_int64(member(value, key))) {
      any_flag = true;
      failed = failed || *code != 0;
    }
  }
  if (failed) return ToolOutcome::kFailed;
  if (any_flag) return ToolOutcome::kSucceeded;

  const auto status = string_member(value, "status");
  if (status == "rejected" && member(value, "reason")) return ToolOutcome::kFailed;
  if (status == "fulfilled") {
    if (const Json* fulfilled = member(value, "value")) {
      const ToolOutcome inner = structured_tool_outcome(*fulfilled);
      // The promise is itself a result record, so a value that is none, such as plain text,
      // becomes kUndetermined and stops other rules from looking further.
      return inner == ToolOutcome::kNotAResult ? ToolOutcome::kUndetermined : inner;
    }
  }
  // Reached when a known key has an unusable type, as in {"is_error":"yes"}: a result record, but
  // one without an answer.
  if ((member(value, "chunk_id") && member(value, "session_id")) || member(value, "is_error") ||
      member(value, "isError") || member(value, "exit_code") || member(value, "exitCode")) {
    return ToolOutcome::kUndetermined;
  }
  return ToolOutcome::kNotAResult;
}

std::optional<bool> tool_failed(ToolOutcome outcome) {
  switch (outcome) {
    case ToolOutcome::kSucceeded:
      return false;
    case ToolOutcome::kFailed:
      return true;
    default:
      return std::nullopt;
  }
}

namespace codex_tool_failure {
ToolOutcome text_outcome(std::string_view text) {
  auto parsed = parse_json_value(text);
  return parsed ? structured_tool_outcome(*parsed) : ToolOutcome::kNotAResult;
}
}  // namespace codex_tool_failure

}  // namespace agentd::agent_projects
