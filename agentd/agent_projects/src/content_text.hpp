#pragma once
// Agent message content as Markdown text.

#include <string>
#include <string_view>

#include "quorvel/json/json.hpp"

namespace agentd::agent_projects {

using quorvel::json::Json;

// A string as itself; an array as its parts' texts, empty ones left out, joined by line
// feeds; anything else (or nullptr for a missing value) as the empty text.
std::string flatten_content(const Json* content);

// A text part's text or an image part's link (or the text saying why it cannot be
// shown); the empty text for other parts.
std::string flatten_part(const Json& part);

// An image address as a Markdown image link, or the text saying why it cannot be shown.
std::string image_text(std::string_view address);

// `name`, a blank line and `value` in a fence longer than any backtick run inside it.
// Arrays and objects are pretty-printed (two spaces, keys in byte order).
std::string tool_text(std::string_view name, const Json& value);

}  // namespace agentd::agent_projects
