#pragma once
// The endpoint's view of the host's network. The endpoint owns one network monitor from
// its bind on; every state the monitor publishes is judged against the one held before,
// refreshes the direct addresses and, when the change is major, rebinds the sockets.

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>

#include "quorvel/peer/error.hpp"
#include "veyra/interfaces/state.hpp"

namespace veyra::netmon {
class Monitor;
}

namespace quorvel::peer::detail {

struct EndpointCore;

struct NetworkWatch {
  NetworkWatch();
  ~NetworkWatch();
  NetworkWatch(NetworkWatch&&) noexcept;
  NetworkWatch& operator=(NetworkWatch&&) noexcept;

  // Released at the endpoint's close, which stops the monitor's tasks.
  std::unique_ptr<veyra::netmon::Monitor> monitor;
  veyra::interfaces::State state;             // the last one published
  std::vector<asio::ip::address> direct_ips;  // taken from `state`
};

// The state's direct addresses, those a device most likely reaches first.
std::vector<asio::ip::address> direct_ips_of(const veyra::interfaces::State& state);

// Starts the monitor and the task following it (in core.tasks). Called once by the bind,
// before anyone else holds the core; fails when the monitor cannot start. With
// `socket_failure` the monitor's routing socket is not made: its creation fails with it.
Result<> start_network_watch(EndpointCore& core,
                             std::optional<std::error_code> socket_failure = std::nullopt);

}  // namespace quorvel::peer::detail
