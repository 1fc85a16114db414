/*
 * Keeps a private copy of the process environment: current() splits the entries of environ into a
 * map, set() and unset() change only that map, and entries() joins it back into name=value
 * strings.
 */
#include "quorvel/sys/environment.hpp"

#include <unistd.h>

extern char** environ;

namespace quorvel::sys {

Environment Environment::current() {
  Environment environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // The split is at the first '=', so "A=b=c" gives A the value "b=c"; an entry with no '=' or
    // with nothing before it is skipped.
    if (equals == std::string_view::npos || equals == 0) continue;
    // emplace does not overwrite, so a name that occurs twice keeps its first value.
    environment.variables_.emplace(std::string(text.substr(0, equals)),
                                   std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

void Environment::set(std::string name, std::string value) {
  variables_.insert_or_assign(std::move(name), std::move(value));
}

void Environment::unset(std::string_view name) {
  auto found = variables_.find(name);
  if (found != variables_.end()) variables_.erase(found);
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace quorvel::sys
