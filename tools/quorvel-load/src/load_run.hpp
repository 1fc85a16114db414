#pragma once
// One load run: `connections` devices (keys 0 .. connections-1 of the key folder), each
// with one connection and `streams` RPC streams calling `method` at the host's rate
// limit for `run`. With probes, half-way through: device `connections` dials while every
// connection slot is taken, connection 0 opens one stream more than the host serves,
// connection 1 bursts past its rate limit and then opens a stream, and device
// `connections` dials again once slots are free.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "options.hpp"
#include "quorvel/peer/keys.hpp"
#include "quorvel/peer/socket_address.hpp"
#include "report.hpp"

namespace quorvel::load {

struct LoadSettings : LoadShape {
  peer::EndpointId host;
  peer::SocketAddress address;
  std::filesystem::path key_dir;
};

// Runs to the end (blocking the caller) and reports what it saw.
Report run_load(const LoadSettings& settings);

}  // namespace quorvel::load
