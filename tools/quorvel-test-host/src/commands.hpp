#pragma once
// The test host's commands: one daemon or peer-service operation each, camelCase
// arguments.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/network_server.hpp"
#include "agentd/pair_http/listener_stop.hpp"
#include "quorvel/json/json.hpp"
#include "quorvel/peer/relay.hpp"
#include "quorvel/rt/async_mutex.hpp"
#include "quorvel/rt/task.hpp"

namespace quorvel::test_host {

// What the commands act on. The network slot is taken under its lock, so a start, a
// relay change and a stop never overlap.
struct Host {
  std::shared_ptr<agentd::Daemon> daemon;
  quorvel::rt::AsyncMutex network_lock;
  std::optional<agentd::network::NetworkServer> network;
  // The command line's relay: the endpoint's when the settings name none.
  std::optional<quorvel::peer::RelayConfig> relay;
  // Given to every relay entry of the endpoint (the settings' ones too).
  std::optional<std::string> relay_ca;
  // Every pairing listener the commands opened, so the exit need not wait out their lifetime.
  std::shared_ptr<agentd::pair_http::ListenerStop> pair_listeners =
      std::make_shared<agentd::pair_http::ListenerStop>();
};

// The answer of one command: its value, or the error object {"code", "message"}.
struct Answer {
  bool ok = true;
  quorvel::json::Json value;
};

using Handler = std::function<quorvel::rt::Task<Answer>(Host&, const quorvel::json::Json&)>;

// The commands of each group, by name.
std::map<std::string, Handler> network_commands();
std::map<std::string, Handler> pair_http_commands();

quorvel::rt::Task<Answer> run_command(Host& host, std::string name, quorvel::json::Json args);

// Stops the peer service when it runs; for the host's exit.
quorvel::rt::Task<> stop_network(Host& host);
// Ends the pairing listeners and their connections; for the host's exit.
quorvel::rt::Task<> stop_pair_listeners(Host& host);

}  // namespace quorvel::test_host
