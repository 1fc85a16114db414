#pragma once
// What every subcommand shares: the runtime, this peer's bound endpoint, the dialled
// host, and running a task to its end from the main thread.

#include <iostream>
#include <optional>
#include <string>

#include "options.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer_client/host_stream.hpp"
#include "quorvel/rt/run_task.hpp"
#include "quorvel/rt/runtime.hpp"

namespace quorvel::peer_tool {

// Prints "quorvel-peer: MESSAGE" to standard error; the exit status 1.
int fail(const std::string& message);

// A secret given as a file rather than on the command line, where every local user could
// read it: the first line of the file `source`, or of standard input for "-" (only that
// line is taken from it). Nothing when it cannot be read.
std::optional<std::string> read_secret(const std::string& source);

// Prints the failure as {"code": ..., "message": ...} on standard output; the exit status 1.
int print_failure(const peer_client::Failure& failure);

// Runs `task` on a strand of `runtime` and waits for it; an escaped exception gives T{}.
template <class T>
T block_on(rt::Runtime& runtime, rt::Task<T> task) {
  return rt::block_on(asio::make_strand(runtime.executor()), std::move(task), "quorvel-peer");
}

// Dials the host: at its direct address, and through the relay when one is named.
struct HostDialler {
  peer::Endpoint endpoint;
  // The relay's URL as the relay map holds it; nothing: the direct address alone.
  std::optional<std::string> relay_url;

  // The direct address and the relay raced, the first completed handshake within `limit`
  // winning; without a relay the direct address alone.
  rt::Task<peer::Result<peer::Connection>> connect(peer::EndpointId host,
                                                   peer::SocketAddress address, std::string alpn,
                                                   std::chrono::milliseconds limit);
};

struct Tool {
  const Options& options;
  rt::Runtime& runtime;
  peer::Endpoint& endpoint;
  // The relay of --relay as the endpoint's map holds it.
  std::optional<std::string> relay_url;

  HostDialler dialler() const { return HostDialler{endpoint, relay_url}; }

  // The host named by --host and --addr; false (after a message) when either is
  // missing or malformed.
  bool host(peer::EndpointId& id, peer::SocketAddress& address) const;
  // The same, where --host and --addr may be left out for what an invitation carries.
  bool host(peer::EndpointId& id, peer::SocketAddress& address,
            const std::optional<std::string>& invited_host,
            const std::optional<std::string>& invited_address) const;
};

// What a subcommand's own arguments say of the host to dial (an invitation names one);
// --host and --addr, when given, take precedence.
struct InvitedHost {
  std::optional<std::string> endpoint_id;
  std::optional<std::string> address;
};

// A subcommand against the host named by --host and --addr, or else by `invited(arguments)`:
// its arguments read by `parse` (nothing: a usage error, status 2), then `run(dialler, host,
// address, alpn, handshake limit, arguments)` to its end, whose status is the result.
template <class Parse, class Run, class Invited>
int run_against_host(Tool& tool, Parse parse, Run run, Invited invited) {
  auto arguments = parse(tool.options.arguments);
  if (!arguments) {
    std::cerr << kUsage;
    return 2;
  }
  const InvitedHost named = invited(*arguments);
  peer::EndpointId host;
  peer::SocketAddress address;
  if (!tool.host(host, address, named.endpoint_id, named.address)) return 2;
  return block_on(tool.runtime, run(tool.dialler(), host, address, tool.options.alpn,
                                    tool.options.timeout, std::move(*arguments)));
}

template <class Parse, class Run>
int run_against_host(Tool& tool, Parse parse, Run run) {
  return run_against_host(tool, parse, run, [](const auto&) { return InvitedHost{}; });
}

}  // namespace quorvel::peer_tool
