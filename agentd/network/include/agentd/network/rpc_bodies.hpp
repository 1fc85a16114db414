#pragma once
// The request bodies of the RPC methods and their strict reader. A body is one JSON
// object whose members are exactly the record's fields, each a JSON string, or a JSON
// array of the values in the fields' order; only whitespace may follow it.

#include <string>
#include <string_view>

#include "agentd/types/error.hpp"

namespace agentd::network {

struct StopBody {
  std::string operation_id;
  std::string process_id;
  std::string generation;
};

struct StartBody {
  std::string operation_id;
  std::string agent_id;
  std::string cwd;
};

struct ProcessBody {
  std::string process_id;
  std::string generation;
};

struct AgentProjectsBody {
  std::string agent_id;
};

struct ThreadMessagesBody {
  std::string agent_id;
  std::string thread_id;
};

// ("invalid_params", "Invalid request parameters."): a body that breaks any rule above.
agentd::types::TesselError invalid_request_parameters();

// The body read from `body_json`, or invalid_request_parameters(). Instances exist for
// the five records above.
template <class Body>
agentd::types::Result<Body> body(std::string_view body_json);

}  // namespace agentd::network
