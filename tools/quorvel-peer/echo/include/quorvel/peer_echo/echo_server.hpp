#pragma once
// The far side of quorvel-peer's serve-echo and of the benchmarks: an endpoint serving
// each of its connections, by default sending every stream back as it arrives.

#include <chrono>
#include <cstddef>
#include <functional>

#include "quorvel/peer/connection.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::peer_echo {

struct EchoSettings {
  std::chrono::milliseconds handshake_limit;
  // How much of a stream is read before it is written back.
  std::size_t buffer_bytes;
  // Called once per connection after its handshake; may be empty.
  std::function<void(const peer::Connection&)> on_connected;
};

// Hands each connection `endpoint` accepts to `serve`, as a task of its own, until the
// endpoint stops accepting (it was closed); the tasks still running then are cancelled.
rt::Task<> serve_each_connection(peer::Endpoint endpoint,
                                 std::function<rt::Task<>(peer::Connecting)> serve);

// Serves until `endpoint` stops accepting (it was closed); the connections still served
// then are cancelled.
rt::Task<> serve_echo(peer::Endpoint endpoint, EchoSettings settings);

}  // namespace quorvel::peer_echo
