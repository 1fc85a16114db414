#pragma once
// What the long-running subcommands print: one JSON object per line, the connection's
// close in one shape, so that scripts and load tools read every result the same way.

#include <chrono>
#include <optional>

#include "quorvel/json/json.hpp"
#include "quorvel/peer/connection.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::peer_tool {

// Writes `value` as one compact line on standard output and flushes it, so that a
// reader sees it while the subcommand goes on.
void print_line(const json::Json& value);

// {"code": N, "reason": TEXT, "origin": "host"|"device", "kind": "application"|
// "transport"|"idle_timeout"|"endpoint_closed"|"stateless_reset"}; "device" is this peer.
json::Json close_json(const quorvel::peer::ConnectionClose& close);

// "relay" or "direct": the kind of the path the connection uses; "unknown" while it
// has selected none.
const char* path_kind(const quorvel::peer::Connection& connection);

// The connection's close once it has closed, or nothing when it is still open after
// `limit`. Run it on a strand.
rt::Task<std::optional<quorvel::peer::ConnectionClose>> closed_within(
    quorvel::peer::Connection connection, std::chrono::milliseconds limit);

}  // namespace quorvel::peer_tool
