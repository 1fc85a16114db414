/*
 * Turns the argument list into a filled Options, or into an error for the first argument it cannot
 * accept. Arguments are read as pairs of name and value. Rules that span several options are
 * settled after the loop, so --max-clients may come before or after --max-clients-per-source.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "quorvel/relay/constants.hpp"
#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::relay_server {

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end is compared too: "64k"
  // is refused, not read as 64.
  if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
  return text::parse_endpoint<asio::ip::tcp>(text, text::ZoneSyntax::index_or_interface_name);
}

std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options{
      {}, {}, {}, std::nullopt, relay::kDefaultMaxClients, relay::kDefaultRateBytesPerSecond};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto name = args[i];
    // Checked before the name is, so an unknown last word is reported as lacking a value.
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", name));
    // Taken whatever it looks like: "--cert --key" makes "--key" the certificate file.
    const auto value = args[++i];
    if (name == "--cert") {
      options.cert_file = value;
    } else if (name == "--key") {
      options.key_file = value;
    } else if (name == "--listen") {
      const auto endpoint = parse_listen_address(value);
      if (!endpoint) return std::unexpected(fmt::format("not an IP:PORT address: {}", value));
      // Repeats add up here; for the other options the last one given wins.
      options.listen.push_back(*endpoint);
    } else if (name == "--access-key-file") {
      options.access_key_file = std::string(value);
    } else if (name == "--max-clients") {
      const auto count = parse_number<std::size_t>(value);
      if (!count || *count == 0) return std::unexpected("--max-clients needs a positive number");
      options.max_clients = *count;
    } else if (name == "--max-clients-per-source") {
      const auto count = parse_number<std::size_t>(value);
      if (!count || *count == 0) {
        return std::unexpected("--max-clients-per-source needs a positive number");
      }
      options.max_clients_per_source = *count;
    } else if (name == "--rate") {
      const auto rate = parse_number<std::uint64_t>(value);
      if (!rate || *rate == 0) return std::unexpected("--rate needs a positive number");
      options.rate_bytes_per_second = *rate;
    } else {
      return std::unexpected(fmt::format("unknown option {}", name));
    }
  }
  if (options.cert_file.empty() || options.key_file.empty() || options.listen.empty()) {
    return std::unexpected("--cert, --key and at least one --listen are needed");
  }
  // Zero can only mean the option was not given, since the loop refuses it. 4096 clients give 512
  // per source; 100 give 12, raised to 64.
  if (options.max_clients_per_source == 0) {
    options.max_clients_per_source = std::max(options.max_clients / 8, kMinClientsPerSource);
  }
  // With --max-clients 10 the default of 64 comes down to 10.
  options.max_clients_per_source = std::min(options.max_clients_per_source, options.max_clients);
  return options;
}

}  // namespace quorvel::relay_server
