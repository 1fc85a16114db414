/*
 * Turns the command line into Options in two stages. parse_options takes the leading `--` words
 * with their values, then the subcommand, and stores the remaining words uninterpreted; a
 * subcommand such as pair later passes those to split_arguments with the option names it knows.
 * Counts and time limits share one strict decimal parser. Bad input comes back as nullopt with no
 * message, and main answers a nullopt from parse_options with kUsage and exit status 2.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quorvel::peer_tool {

// The defaults quoted here are plain text, so they have to be edited together with the code that
// sets them; the 10000 of --timeout-ms, for example, repeats the initializer of Options::timeout.
const char* const kUsage =
    "usage: quorvel-peer --key FILE [options] SUBCOMMAND [ARGUMENTS]\n"
    "\n"
    "subcommands:\n"
    "  id                       print this peer's endpoint identifier\n"
    "  serve-echo               accept connections and send every stream back as it arrives\n"
    "  cat                      send standard input on one stream and print what comes back\n"
    "  rpc METHOD [BODY] [--timeout-ms N]\n"
    "                           call one RPC method of the host (BODY defaults to null; the\n"
    "                           deadline N defaults to 30000) and print the response body as\n"
    "                           received, or the error as {\"code\",\"message\"} (exit status 1)\n"
    "  hold                     open an RPC stream and keep the connection until standard input\n"
    "                           closes or the host closes it; prints {\"opened\"} or "
    "{\"refused\"},\n"
    "                           sends each input line METHOD [BODY] as a request and prints its\n"
    "                           {\"answered\"} (or {\"failed\"}), then\n"
    "                           {\"closed\": {\"code\",\"reason\",\"origin\",\"kind\"}}\n"
    "  flood [--streams N] [--requests N] [--method M] [--body B] [--wait-ms N]\n"
    "                           open N RPC streams (default 1) on one connection, sending N\n"
    "                           requests (default 0, method Ping, body null) back to back on\n"
    "                           the first; wait up to N ms (default 2000) for the host to close\n"
    "                           it; print "
    "{\"streams\",\"answered\",\"failure\",\"closed\",\"elapsedMs\"}\n"
    "  pair (--invitation-file FILE | --invitation JSON) [--name NAME]\n"
    "                           present a pairing invitation, the first line of FILE (\"-\":\n"
    "                           standard input) or JSON (its session_id and token; its\n"
    "                           endpoint_id and first direct address stand in for --host and\n"
    "                           --addr, its relay_url and relay_access_key for --relay and\n"
    "                           --relay-key) and wait for the user's decision; prints the pending\n"
    "                           request on standard error, then the approved one (exit status\n"
    "                           0) or the error as {\"code\",\"message\"} (exit status 1)\n"
    "  io PROCESS_ID GENERATION [--stdout-offset N] [--stderr-offset N] [--previous-lease ID]\n"
    "     [--cursor N] [--record] [--events FILE]\n"
    "                           follow an agent process: its output to standard output and\n"
    "                           standard error, standard input to the agent (its end detaches);\n"
    "                           attachment, loss, exit and end events as JSON lines to FILE\n"
    "                           (default standard error); exit status 0 after the process\n"
    "                           exited, 3 detached, 1 a failure\n"
    "\n"
    "options:\n"
    "  --key FILE          the 32-byte secret key (created with mode 0600 when absent)\n"
    "  --host ENDPOINT_ID  the peer to dial (64 lowercase hexadecimal digits)\n"
    "  --addr IP:PORT      the peer's UDP address\n"
    "  --bind IP:PORT      the local UDP address (repeat for each family)\n"
    "  --alpn PROTOCOL     the application protocol (default agent-tessel/1)\n"
    "  --timeout-ms N      the handshake time limit (default 10000)\n"
    "  --relay URL         the relay of this peer's endpoint (an https URL)\n"
    "  --relay-key-file FILE\n"
    "                      that relay's access key, the first line of FILE (\"-\": of\n"
    "                      standard input, the rest left to the subcommand)\n"
    "  --relay-key KEY     that relay's access key on the command line, where every local\n"
    "                      user can read it\n"
    "  --relay-ca FILE     the CA certificates (PEM) the relay's certificate is checked\n"
    "                      against instead of the system's (also for an invitation's relay)\n";

std::optional<std::uint64_t> parse_count(const std::string& text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit and still reports success, so
  // "12x" yields 12 with end at the x; comparing end rejects it. A sign or leading space fails at
  // once for an unsigned type, and 18446744073709551616, one past the 64-bit maximum, sets error.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> parse_milliseconds(const std::string& text) {
  auto value = parse_count(text);
  // The count is unsigned but the duration's rep is signed, so a larger value has to be refused
  // before the cast or it could turn negative. Zero passes.
  if (!value || *value > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
    return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*value));
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  int i = 1;
  // Each turn consumes a name and its value. With `--key k --timeout-ms 500 rpc Ping`, i goes 1,
  // 3, 5 and stops at rpc, leaving Ping for the arguments. A repeated option overwrites the
  // earlier value, except --bind, which collects them.
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Only a prefix at position 0 counts. A word such as `-x` therefore ends the options and
    // becomes the subcommand.
    if (arg.rfind("--", 0) != 0) break;
    if (i + 1 >= argc) return std::nullopt;
    // The value is taken whatever it looks like: `--key --host` makes "--host" the key file.
    std::string value = argv[++i];
    if (arg == "--key")
      options.key_file = value;
    else if (arg == "--host")
      options.host = value;
    else if (arg == "--addr")
      options.addr = value;
    else if (arg == "--bind")
      options.binds.push_back(value);
    else if (arg == "--alpn")
      options.alpn = value;
    else if (arg == "--relay")
      options.relay_url = value;
    else if (arg == "--relay-key")
      options.relay_key = value;
    else if (arg == "--relay-key-file")
      options.relay_key_file = value;
    else if (arg == "--relay-ca")
      options.relay_ca = value;
    else if (arg == "--timeout-ms") {
      auto limit = parse_milliseconds(value);
      if (!limit) return std::nullopt;
      options.timeout = *limit;
    } else
      return std::nullopt;
  }
  // No word is left for the subcommand, or no key file was named; run_subcommand loads the key
  // before it looks at the subcommand, so even id needs one.
  if (i >= argc || options.key_file.empty()) return std::nullopt;
  // A key belongs to a relay named here; a CA file may also serve an invitation's relay.
  if ((options.relay_key || options.relay_key_file) && !options.relay_url) return std::nullopt;
  // main fills relay_key from the file, which would silently replace a key given directly.
  if (options.relay_key && options.relay_key_file) return std::nullopt;
  options.subcommand = argv[i++];
  // Left unparsed because a name can mean something else here: --timeout-ms limits the handshake
  // before the subcommand, but the call's deadline after rpc.
  for (; i < argc; ++i) options.arguments.emplace_back(argv[i]);
  return options;
}

std::optional<std::string> SplitArguments::option(std::string_view name) const {
  // The map's std::less<> comparator lets find take a string_view without building a std::string.
  auto found = options.find(name);
  if (found == options.end()) return std::nullopt;
  return found->second;
}

std::optional<SplitArguments> split_arguments(
    const std::vector<std::string>& arguments,
    std::initializer_list<std::string_view> option_names) {
  SplitArguments split;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto& word = arguments[i];
    if (std::find(option_names.begin(), option_names.end(), word) == option_names.end()) {
      // An unknown or misspelled option also lands here, so callers must check the positional
      // words; pair refuses its arguments if there are any.
      split.positional.push_back(word);
      continue;
    }
    if (i + 1 >= arguments.size()) return std::nullopt;
    // Advancing i keeps the value from being examined as a name itself, so `--name --invitation`
    // stores "--invitation" as the name.
    split.options[word] = arguments[++i];
  }
  return split;
}

}  // namespace quorvel::peer_tool
