#pragma once
// Names as DNS compares them: ASCII letters without case, a trailing root dot dropped.

#include <string>
#include <string_view>

namespace tessel_network::dns {

inline std::string canonical_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace tessel_network::dns
