#pragma once
// Tolerant member access on parsed history JSON: a missing member, or a member of a
// non-object, is simply absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/json/lenient.hpp"

namespace agentd::agent_projects {

using quorvel::json::Json;

// Nesting deeper than this makes a text "not JSON": every later walk over a value
// (copies, pretty-printing, nested results) recurses, and history lines come from files.
inline constexpr int kMaxJsonNesting = 128;

// True when `text` nests arrays and objects no deeper than kMaxJsonNesting.
bool nesting_within_limit(std::string_view text);

// One JSON value, or none. The files are the agents', not ours: a key repeated in an
// object keeps its later value, as any JSON reader of theirs would read it.
std::optional<Json> parse_json_value(std::string_view text);

inline const Json* member(const Json* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

inline const Json* member(const Json& value, std::string_view key) {
  return member(&value, key);
}

// The member's text when it is a string.
inline std::optional<std::string_view> string_member(const Json* value, std::string_view key) {
  const Json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

inline std::optional<std::string_view> string_member(const Json& value, std::string_view key) {
  return string_member(&value, key);
}

// The value when it is an integer that fits a signed 64-bit value.
inline std::optional<std::int64_t> as_int64(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

inline std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace agentd::agent_projects
