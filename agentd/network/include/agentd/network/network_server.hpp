#pragma once
// The running peer service: one bound endpoint, its accept loop, and what is needed
// to change its relays and to stop it. Dropping it aborts the accept loop; it neither
// closes the endpoint explicitly nor changes the network state.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "agentd/daemon/daemon.hpp"
#include "agentd/network/connection.hpp"
#include "agentd/types/error.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/rt/runtime.hpp"
#include "tessel_network/dns/dns_client.hpp"
#include "tessel_network/peer_network.hpp"
#include "wyr_protocol/messages.hpp"

namespace agentd::network {

inline constexpr const char* kProtocol = wyr_protocol::kAlpn;
// The endpoint's key among the daemon's placements (the others are device identifiers).
inline constexpr std::string_view kEndpointPlacement = "peer endpoint";
inline constexpr const char* kReadyDetail =
    "Encrypted endpoint ready; path is determined per connection.";

// What a start may be given besides the settings.
struct NetworkOptions {
  // Serves every accepted stream.
  StreamHandler stream_handler;
  // Runs the system's name lookups (at least 8 threads, for nothing else); nullptr: the
  // lookups' own threads.
  asio::thread_pool* blocking_pool = nullptr;
  // Transport settings of the endpoint (tests tune its timers).
  std::optional<quorvel::peer::TransportConfig> transport;
  // Asked for what the system does not resolve and for every TXT record; nullptr: the
  // endpoint's own DNS client on /etc/resolv.conf, a new one on every start.
  std::shared_ptr<tessel_network::dns::DnsClient> dns_fallback;
  // Called with the endpoint's builder last, just before the bind: the endpoint's own
  // seams for tests.
  std::function<void(quorvel::peer::Builder&)> endpoint_ForTest;
};

// Whether the endpoint may use relays: the settings' private relay or the default ones.
// Disabled, it is reached directly only.
enum class RelayUse { enabled, disabled };

class NetworkServer {
 public:
  // Records "starting", builds the endpoint (saved bind addresses, relays), binds it,
  // saves its bound sockets, records "ready" and spawns the accept loop. A failed start
  // leaves the state "starting" for the caller to record the failure. Run it on a strand.
  static quorvel::rt::Task<types::Result<NetworkServer>> start_with_network(
      std::shared_ptr<Daemon> daemon, quorvel::peer::SecretKey secret_key,
      tessel_network::PeerNetwork network, RelayUse relays = RelayUse::enabled,
      NetworkOptions options = {});

  // Changes the running endpoint's relays to the settings' private relay, or back to
  // the default relays; nothing is restarted and no connection is closed.
  quorvel::rt::Task<> apply_network(tessel_network::PeerNetwork network);

  // Closes the endpoint, aborts and awaits the accept loop, then records "stopped".
  static quorvel::rt::Task<> shutdown(NetworkServer server);

  // An empty server (no endpoint, no accept loop), as a placeholder.
  NetworkServer() = default;
  NetworkServer(NetworkServer&&) noexcept = default;
  NetworkServer& operator=(NetworkServer&&) noexcept = default;
  ~NetworkServer() = default;  // accept_task goes first: its drop aborts the loop

  quorvel::peer::Endpoint endpoint;
  // Where the endpoint's own tasks run (its sockets' receive loops among them).
  quorvel::rt::Placement endpoint_placement;
  std::shared_ptr<Daemon> daemon;
  // The endpoint's default relays when started with relays enabled, otherwise empty;
  // kept for a later return from a private relay.
  quorvel::peer::RelayMap default_relays;
  std::optional<quorvel::rt::ScopedTask> accept_task;
  // The private relay URL now configured.
  std::optional<std::string> relay_url;
};

// The default stream handler of a start: stream opening, then RPC, pairing or I/O.
StreamHandler default_stream_handler();

}  // namespace agentd::network
