#pragma once
// Reading a command's arguments from the object the page sent. Each read names the
// argument (camelCase, as the page sends it); a failure is the detail of the framework's
// argument-error text, and nothing of the command runs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvel/json/json.hpp"

namespace agent_tessel_desktop_lib::bridge {

template <class T>
using ArgResult = std::expected<T, std::string>;

class Args {
 public:
  // `object` must outlive the reader; it is a JSON object.
  explicit Args(const quorvel::json::Json& object) : object_(object) {}

  ArgResult<bool> boolean(std::string_view name) const;
  ArgResult<std::string> string(std::string_view name) const;
  // Missing or null gives nothing; any other type than a string fails.
  ArgResult<std::optional<std::string>> nullable_string(std::string_view name) const;
  ArgResult<std::vector<std::string>> string_list(std::string_view name) const;
  // The member itself; it must be a JSON object. The reference lives as long as the
  // object given to the reader.
  ArgResult<const quorvel::json::Json*> object(std::string_view name) const;

  const quorvel::json::Json& raw() const { return object_; }
  // The member of that name, or null when there is none.
  const quorvel::json::Json* find(std::string_view name) const;

 private:
  const quorvel::json::Json& object_;
};

// Detail texts of argument errors.
std::string missing_argument(std::string_view name);
std::string wrong_argument_type(std::string_view name, std::string_view expected);

}  // namespace agent_tessel_desktop_lib::bridge
