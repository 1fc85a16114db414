#pragma once
// The subcommands that use the endpoint; each returns the exit status.

#include "tool.hpp"

namespace quorvel::peer_tool {

int serve_echo(Tool& tool);
int cat(Tool& tool);
int rpc(Tool& tool);
int hold(Tool& tool);
int flood(Tool& tool);
int pair(Tool& tool);
int io(Tool& tool);

}  // namespace quorvel::peer_tool
