/*
 * Turns option text into a host to dial, connects to it and reports what went wrong. Tool::host
 * yields the id and address that HostDialler::connect takes, which dials directly or races a relay
 * depending on whether one is set. Plain messages go to standard error, while structured failures
 * go to standard output as one line of JSON.
 */
#include "tool.hpp"

#include <unistd.h>

#include <iostream>

#include "quorvel/sys/file_io.hpp"

namespace quorvel::peer_tool {

int fail(const std::string& message) {
  std::cerr << "quorvel-peer: " << message << "\n";
  return 1;
}

std::optional<std::string> read_secret(const std::string& source) {
  // Far above any access key or invitation.
  constexpr std::size_t kLimit = 65536;
  auto line =
      source == "-" ? sys::read_line(STDIN_FILENO, kLimit) : sys::read_first_line(source, kLimit);
  if (!line) return std::nullopt;
  return std::move(*line);
}

int print_failure(const peer_client::Failure& failure) {
  std::cout << json::dump_compact(failure.to_json()) << std::endl;
  return 1;
}

bool Tool::host(peer::EndpointId& id, peer::SocketAddress& address) const {
  return host(id, address, std::nullopt, std::nullopt);
}

bool Tool::host(peer::EndpointId& id, peer::SocketAddress& address,
                const std::optional<std::string>& invited_host,
                const std::optional<std::string>& invited_address) const {
  // Each half falls back on its own, so --addr can be combined with an invitation's host id.
  const auto& host_text = options.host ? options.host : invited_host;
  const auto& address_text = options.addr ? options.addr : invited_address;
  if (!host_text || !address_text) {
    std::cerr << kUsage;
    return false;
  }
  auto parsed_id = peer::PublicKey::from_text(*host_text);
  // fail() is called for its message alone; the comma operator discards its status 1 and yields
  // false.
  if (!parsed_id) return fail(parsed_id.error().message), false;
  auto parsed_address = peer::SocketAddress::parse(*address_text);
  if (!parsed_address) return fail(parsed_address.error().message), false;
  // Assigned only once both texts have parsed, so a failure leaves the caller's variables
  // untouched.
  id = *parsed_id;
  address = *parsed_address;
  return true;
}

rt::Task<peer::Result<peer::Connection>> HostDialler::connect(peer::EndpointId host,
                                                              peer::SocketAddress address,
                                                              std::string alpn,
                                                              std::chrono::milliseconds limit) {
  if (!relay_url) {
    auto connecting = endpoint.connect(host, address, alpn, limit);
    co_return co_await std::move(connecting);
  }
  // The endpoint races the two: the direct address at once, the relay a little later.
  const peer::EndpointAddress both{host, {*relay_url}, {address}};
  auto connecting = endpoint.connect(both, alpn, limit);
  co_return co_await std::move(connecting);
}

}  // namespace quorvel::peer_tool
