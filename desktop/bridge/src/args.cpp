/*
 * Turns one member of a command's JSON arguments into a typed C++ value, or into the text that
 * says why it cannot. The typed reads share one path: find the member, decide what absence means,
 * check the JSON type, then hand the value out. No read changes the object or remembers a failure,
 * so reads may come in any order.
 */
#include "agent_tessel_desktop_lib/bridge/args.hpp"

#include <fmt/format.h>

namespace agent_tessel_desktop_lib::bridge {

std::string missing_argument(std::string_view name) {
  return fmt::format("missing required key {}", name);
}

std::string wrong_argument_type(std::string_view name, std::string_view expected) {
  return fmt::format("{} must be {}", name, expected);
}

const quorvel::json::Json* Args::find(std::string_view name) const {
  const auto member = object_.find(name);
  // A member holding JSON null still gives a non-null pointer here, so the typed reads test both
  // the pointer and is_null().
  return member == object_.end() ? nullptr : &*member;
}

ArgResult<bool> Args::boolean(std::string_view name) const {
  const auto* value = find(name);
  if (!value || value->is_null()) return std::unexpected(missing_argument(name));
  if (!value->is_boolean()) return std::unexpected(wrong_argument_type(name, "a boolean"));
  return value->get<bool>();
}

ArgResult<std::string> Args::string(std::string_view name) const {
  const auto* value = find(name);
  if (!value || value->is_null()) return std::unexpected(missing_argument(name));
  if (!value->is_string()) return std::unexpected(wrong_argument_type(name, "a string"));
  return value->get<std::string>();
}

ArgResult<std::optional<std::string>> Args::nullable_string(std::string_view name) const {
  const auto* value = find(name);
  // Absence counts as success here: {} and {"x":null} both read x as an empty optional.
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) {
    return std::unexpected(wrong_argument_type(name, "a string or null"));
  }
  return std::optional<std::string>{value->get<std::string>()};
}

ArgResult<std::vector<std::string>> Args::string_list(std::string_view name) const {
  const auto* value = find(name);
  if (!value || value->is_null()) return std::unexpected(missing_argument(name));
  if (!value->is_array()) return std::unexpected(wrong_argument_type(name, "an array of strings"));
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& item : *value) {
    // One bad element fails the whole list: ["a",1] gives the error, not a list of "a". An empty
    // array gives an empty list.
    if (!item.is_string()) return std::unexpected(wrong_argument_type(name, "an array of strings"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

ArgResult<const quorvel::json::Json*> Args::object(std::string_view name) const {
  const auto* value = find(name);
  if (!value || value->is_null()) return std::unexpected(missing_argument(name));
  if (!value->is_object()) return std::unexpected(wrong_argument_type(name, "an object"));
  // Points into the reader's JSON instead of copying it.
  return value;
}

}  // namespace agent_tessel_desktop_lib::bridge
