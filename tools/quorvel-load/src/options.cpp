/*
 * Turns the command line into load options, or into nothing when any part of it is unusable.
 * parse_options walks the arguments over the default settings, passes numeric values through
 * parse_number, and checks at the end that the required options were given. No reason accompanies
 * a failure, so main answers with kUsage.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace quorvel::load {

const char* const kUsage =
    "usage: quorvel-load --key-dir DIR --ids N\n"
    "       quorvel-load --key-dir DIR --host ENDPOINT_ID --addr IP:PORT [options]\n"
    "\n"
    "Drives a host's RPC streams from many devices at once, each device a key file\n"
    "DIR/device-NNN.key (created when absent), and prints one JSON report.\n"
    "\n"
    "  --ids N             print the endpoint ids of devices 0 .. N-1, one per line\n"
    "  --connections N     connections, one device each (default 32)\n"
    "  --streams N         RPC streams per connection (default 8)\n"
    "  --seconds N         how long requests are sent (default 60)\n"
    "  --method NAME       the method called (default ListAgents)\n"
    "  --body JSON         its body (default null)\n"
    "  --timeout-ms N      each request's deadline (default 30000)\n"
    "  --no-probes         leave out the refused extra connection, the extra stream and\n"
    "                      the burst past the rate limit\n";

namespace {

// Accepts only text that is a number from start to end: from_chars stops at the x of "12x", which
// the end check catches, and itself reports a sign before an unsigned value or a number too large
// for T.
template <class T>
bool parse_number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Handled before a value is fetched, since this flag has none and would otherwise swallow the
    // next argument.
    if (arg == "--no-probes") {
      options.probes = Probes::none;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    // Filled by the parse_number test inside the chain, so text options must stay above that test
    // and numeric ones below it. A zero for --connections, --streams or --seconds falls through to
    // the final rejection, while --ids 0 is accepted.
    std::uint32_t number = 0;
    if (arg == "--key-dir")
      options.key_dir = std::string(value);
    else if (arg == "--host")
      options.host = value;
    else if (arg == "--addr")
      options.addr = value;
    else if (arg == "--method")
      options.method = value;
    else if (arg == "--body")
      options.body = value;
    else if (!parse_number(value, number))
      return std::nullopt;
    else if (arg == "--ids")
      options.print_ids = number;
    else if (arg == "--connections" && number > 0)
      options.connections = number;
    else if (arg == "--streams" && number > 0)
      options.streams = number;
    else if (arg == "--seconds" && number > 0)
      options.run = std::chrono::seconds(number);
    else if (arg == "--timeout-ms")
      options.timeout_ms = number;
    else
      return std::nullopt;
  }
  if (options.key_dir.empty()) return std::nullopt;
  // --ids contacts no host, so it needs the key folder alone.
  if (!options.print_ids && (options.host.empty() || options.addr.empty())) return std::nullopt;
  return options;
}

}  // namespace quorvel::load
