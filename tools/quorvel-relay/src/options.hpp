#pragma once
// The relay's command line.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace quorvel::relay_server {

struct Options {
  std::string cert_file;
  std::string key_file;
  std::vector<asio::ip::tcp::endpoint> listen;
  std::optional<std::string> access_key_file;
  std::size_t max_clients;
  std::uint64_t rate_bytes_per_second;
  // Clients admitted from one source (an IPv4 address, an IPv6 /56): by default an eighth
  // of max_clients, at least kMinClientsPerSource (several devices share one address
  // behind a NAT), never more than max_clients.
  std::size_t max_clients_per_source = 0;
};

inline constexpr std::size_t kMinClientsPerSource = 64;

// Reads the arguments after the program name; the error is a line for standard error.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

// "IP:PORT" with IPv6 in brackets, a zone as its index or interface name; nothing when
// it is not one. quorvel::text::endpoint_text writes it back.
std::optional<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

inline constexpr std::string_view kUsage =
    "usage: quorvel-relay --cert FILE --key FILE --listen IP:PORT [--listen IP:PORT ...]\n"
    "                     [--access-key-file FILE] [--max-clients N] [--max-clients-per-source N]\n"
    "                     [--rate BYTES_PER_S]\n";

}  // namespace quorvel::relay_server
