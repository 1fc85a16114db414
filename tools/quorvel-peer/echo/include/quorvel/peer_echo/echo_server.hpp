#pragma once
// An endpoint that sends every stream of every connection back as it arrives: the far
// side of quorvel-peer's serve-echo and of the path benchmarks.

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

// Serves until `endpoint` stops accepting (it was closed); the connections still served
// then are cancelled.
rt::Task<> serve_echo(peer::Endpoint endpoint, EchoSettings settings);

}  // namespace quorvel::peer_echo
