#pragma once
// Opening the pairing listener for the daemon's current pairing window.

#include <memory>
#include <string>
#include <vector>

#include "agentd/pair_http/advertise.hpp"
#include "agentd/pair_http/listener.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd {
class Daemon;
}

namespace agentd::pair_http {

struct OpenOptions {
  Limits limits;
  asio::ip::address_v4 route_probe = default_route_probe();
  // Never null; keep it to end the listener before its lifetime.
  std::shared_ptr<ListenerStop> stop = std::make_shared<ListenerStop>();
};

// Binds the listener on 0.0.0.0 with an operating-system port and starts its task on the
// daemon's executor and clock; the task keeps a daemon handle and submits each request's
// body with Daemon::submit_pair. Yields the pair URLs (loopback first), or
// ("network_error", "Could not open the pairing listener.") or
// ("network_error", "Could not read the pairing port."). The listener is not tied to the
// pairing window: late submissions are refused by the daemon itself.
quorvel::rt::Task<types::Result<std::vector<std::string>>> open(std::shared_ptr<Daemon> daemon,
                                                                OpenOptions options = {});

}  // namespace agentd::pair_http
