/*
 * Reads the name servers from resolver configuration text, in the order listed. Each server word
 * is tried as an IP literal first, and only a word that is not one goes to the resolver function,
 * which the caller supplies. An unreadable configuration gives an empty list.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <asio/ip/udp.hpp>

#include "ostrel/gnu_linux.hpp"

namespace ostrel::os::gnu_linux {

namespace {

// An IP literal, IPv6 with an optional zone. Joining an IPv6 literal with ":53" first would
// turn 2001:db8::1 into another valid address, 2001:db8::1:53.
std::optional<asio::ip::address> ip_literal(const std::string& word) {
  // The error_code overload keeps a word that is no address from throwing.
  asio::error_code error;
  auto address = asio::ip::make_address(word, error);
  if (!error) return address;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<asio::ip::address> parse_resolv_conf(std::string_view text,
                                                 const NameResolver& resolve) {
  std::vector<asio::ip::address> servers;
  std::istringstream lines{std::string(trim(text))};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, word;
    // Only the first word after the keyword counts. A commented line fails because its first word
    // differs, as in #nameserver.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> word)) continue;
    auto address = ip_literal(word);
    if (!address) address = resolve(word);
    // A bad entry is reported and skipped, so the servers after it are still used.
    if (!address) {
      std::fprintf(stderr, "Invalid IP address format: %s\n", word.c_str());
      continue;
    }
    servers.push_back(*address);
  }
  return servers;
}

std::optional<asio::ip::address> resolve_with_system(const std::string& name) {
  addrinfo hints{};
  // The family stays unspecified, so either IPv4 or IPv6 may come back; only the first result is
  // used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), "53", &hints, &result) != 0 || !result) return std::nullopt;
  std::optional<asio::ip::address> out;
  asio::ip::udp::endpoint endpoint;
  // The size check must come before the copy into the endpoint's fixed storage, and the resize
  // after it sets the length.
  if (result->ai_addrlen <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), result->ai_addr, result->ai_addrlen);
    endpoint.resize(result->ai_addrlen);
    out = endpoint.address();
  }
  ::freeaddrinfo(result);
  return out;
}

std::vector<asio::ip::address> get_system_dns_conf(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  // An empty file only sets the fail bit on the text stream; its string is then empty and yields
  // no servers.
  text << in.rdbuf();
  return parse_resolv_conf(text.str(), resolve_with_system);
}

}  // namespace ostrel::os::gnu_linux
