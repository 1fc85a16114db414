/*
 * Reads the arguments in pairs of name and value, then checks which options may go together; any
 * violation gives nullopt, which main answers with the usage text. A repeated option keeps its
 * last value.
 */
#include "options.hpp"

namespace quorvel::test_host {

std::optional<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // An odd count leaves a name without its value: "--data d --relay" fails here at i = 2.
    if (i + 1 >= args.size()) return std::nullopt;
    const auto name = args[i];
    std::string value(args[i + 1]);
    if (name == "--data")
      options.data = std::move(value);
    else if (name == "--relay")
      options.relay_url = std::move(value);
    else if (name == "--relay-key")
      options.relay_key = std::move(value);
    else if (name == "--relay-key-file")
      options.relay_key_file = std::move(value);
    else if (name == "--relay-ca")
      options.relay_ca = std::move(value);
    else
      return std::nullopt;
  }
  const bool key_given = options.relay_key || options.relay_key_file;
  // An empty --data value counts as missing, and a key in either form needs --relay.
  if (options.data.empty() || (key_given && !options.relay_url)) return std::nullopt;
  if (options.relay_key && options.relay_key_file) return std::nullopt;
  return options;
}

}  // namespace quorvel::test_host
