#pragma once
// The accept task of the bound endpoint: at most 32 connections at a time (admission.hpp
// says who may hold them), each served by its own connection task.

#include <memory>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/connection.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/task.hpp"

namespace agentd::network {

// Runs until the endpoint is closed (then aborts and awaits every connection task) or
// until it is aborted itself. A connection that Admission gives no place is refused before
// its handshake. Run it on a strand.
quorvel::rt::Task<> accept_loop(quorvel::peer::Endpoint endpoint, std::shared_ptr<Daemon> daemon,
                                StreamHandler handler);

}  // namespace agentd::network
