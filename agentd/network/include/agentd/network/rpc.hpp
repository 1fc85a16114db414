#pragma once
// The RPC methods a paired device may call: dispatch by name, the permission each
// needs, the body it reads and the JSON text it answers.

#include <memory>
#include <string>

#include "agentd/daemon/daemon.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/rt/task.hpp"
#include "wyr_protocol/messages.hpp"

namespace agentd::network {

// ("unsupported", "Unknown method.")
agentd::types::TesselError unknown_method();

// Runs `request.method` for `device_id` and yields its result JSON text, or the method's
// error. Never reads `rpc_id` or `timeout_ms`. Cancellable at its waits (the caller's
// deadline): an abandoned call goes no further than where it waited. Call it on a strand.
// History reads run on the daemon's blocking pool when it has one.
quorvel::rt::Task<agentd::types::Result<std::string>> rpc(std::shared_ptr<agentd::Daemon> daemon,
                                                          std::string device_id,
                                                          wyr_protocol::RpcRequest request);

}  // namespace agentd::network
