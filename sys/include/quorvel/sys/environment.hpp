#pragma once
// An explicit child environment: children get exactly these variables.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

class Environment {
 public:
  Environment() = default;
  // A copy of the host process's environment at the time of the call.
  static Environment current();

  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value);
  void unset(std::string_view name);
  // "NAME=value" texts, sorted by name.
  std::vector<std::string> entries() const;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace quorvel::sys
