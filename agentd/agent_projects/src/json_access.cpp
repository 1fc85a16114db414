/*
 * Parses JSON text after a scan of its raw characters has ruled out too deep nesting.
 */
#include "json_access.hpp"

namespace agentd::agent_projects {

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that an escaped quote does not end the string and
        // brackets after it stay uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_json_value(std::string_view text) {
  if (!nesting_within_limit(text)) return std::nullopt;
  return quorvel::json::parse_lenient(text);
}

}  // namespace agentd::agent_projects
