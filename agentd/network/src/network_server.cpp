/*
 * Starts, reconfigures and stops the daemon's encrypted endpoint. Starting configures a builder,
 * binds it, saves the bound addresses, reports "ready" and then launches the accept loop. The
 * default relays and the relay URL recorded at that point are what apply_network() later compares
 * with when it changes relays on the live endpoint. Shutdown closes the endpoint first and then
 * joins the accept loop.
 */
#include "agentd/network/network_server.hpp"

#include "agentd/network/accept_loop.hpp"
#include "agentd/network/endpoint_resolver.hpp"
#include "agentd/network/frame_exchange.hpp"
#include "agentd/network/network_errors.hpp"
#include "agentd/network/quic_halves.hpp"
#include "agentd/network/stream_inner.hpp"
#include "agentd/store/store.hpp"
#include "quorvel/log/log.hpp"
#include "tessel_network/dns/builtin_client.hpp"

namespace agentd::network {

using quorvel::peer::RelayMap;
using quorvel::peer::RelayMode;
using quorvel::rt::Task;

namespace {

// Absent and unparsable text both give nothing. Serializing the parsed URL puts it in the same
// form as the URLs apply_network() compares it with.
std::optional<std::string> relay_url_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto url = tessel_network::parse_url(*text);
  if (!url) return std::nullopt;
  return url->serialize();
}

quorvel::peer::RelayConfig endpoint_relay(const tessel_network::RelayConfig& config) {
  return quorvel::peer::RelayConfig{config.url.serialize(), config.auth_token};
}

}  // namespace

Task<types::Result<NetworkServer>> NetworkServer::start_with_network(
    std::shared_ptr<Daemon> daemon, quorvel::peer::SecretKey secret_key,
    tessel_network::PeerNetwork network, RelayUse relays, NetworkOptions options) {
  daemon->set_network("starting", std::nullopt, std::nullopt);

  auto builder = quorvel::peer::Builder::empty();
  builder.default_preset();
  // Never the daemon's blocking pool: a lookup hanging in the system would hold one of the
  // threads the keyring's calls wait for.
  tessel_network::dns::platform::Environment environment{options.blocking_pool, &daemon->clock()};
  auto dns_fallback =
      options.dns_fallback
          ? std::move(options.dns_fallback)
          : tessel_network::dns::BuiltinDnsClient::create({daemon->executor(), &daemon->clock()});
  builder.dns_resolver(endpoint_resolver(std::move(environment), std::move(dns_fallback)));
  builder.secret_key(secret_key);
  builder.random(daemon->random());
  builder.alpns({kProtocol});
  if (auto relay = network.relay_config()) {
    builder.relay_mode(RelayMode::custom(RelayMap({endpoint_relay(*relay)})));
  }
  // Set after the custom mode, so that "disabled" is the last mode the builder receives even when
  // the network names a relay.
  if (relays == RelayUse::disabled) builder.relay_mode(RelayMode::disabled());
  if (options.transport) builder.transport(*options.transport);

  // A failed read ends the start, while an absent list leaves the builder's own bind addresses
  // alone. One rejected address fails the whole start instead of being skipped.
  auto saved = daemon->store().network_bind_addrs();
  if (!saved) co_return std::unexpected(saved.error());
  if (*saved) {
    for (const auto& address : **saved) {
      if (!builder.bind_address(quorvel::peer::SocketAddress(address))) {
        co_return std::unexpected(saved_address_invalid());
      }
    }
  }

  // Runs after all other settings and just before the bind, so the hook sees the complete builder
  // and can still change it.
  if (options.endpoint_ForTest) options.endpoint_ForTest(builder);
  // The endpoint's receive loop on a reactor of its own: a datagram's reading, the
  // acknowledgement it asks for and the wake-up of its stream stay on one thread.
  quorvel::rt::Placement placement = daemon->place(std::string(kEndpointPlacement));
  auto bound = builder.bind(placement.executor());
  if (!bound) {
    // The answer speaks of the saved port, the likely cause; the log names the real one (a
    // network monitor refused its rtnetlink socket by a sandbox fails the bind the same way).
    quorvel::log::logger("agentd::network")
        .warn("the encrypted endpoint did not bind: {} ({})",
              quorvel::peer::code_name(bound.error().code), bound.error().message);
    co_return std::unexpected(from_bind_error(bound.error()));
  }
  quorvel::peer::Endpoint endpoint = std::move(*bound);

  // Saves the addresses actually bound, which the next start reads back and asks for again. If
  // saving fails, the endpoint is closed and the close awaited before the error is returned.
  std::vector<asio::ip::udp::endpoint> sockets;
  for (const auto& socket : endpoint.bound_sockets()) sockets.push_back(socket.endpoint());
  if (auto stored = daemon->store().save_network_bind_addrs(sockets); !stored) {
    auto closing = endpoint.close();
    co_await std::move(closing);
    co_return std::unexpected(stored.error());
  }

  daemon->set_network("ready", endpoint.id().to_text(), std::string(kReadyDetail));

  NetworkServer server;
  server.endpoint = endpoint;
  server.endpoint_placement = std::move(placement);
  server.daemon = daemon;
  StreamHandler handler =
      options.stream_handler ? std::move(options.stream_handler) : default_stream_handler();
  server.accept_task.emplace(daemon->executor(), accept_loop(endpoint, daemon, std::move(handler)),
                             "accept loop");
  // With relays disabled the map stays empty, so apply_network() has no defaults to remove or put
  // back.
  server.default_relays = relays == RelayUse::enabled ? endpoint.default_relay_map() : RelayMap{};
  server.relay_url = relay_url_text(network.relay_url);
  co_return std::move(server);
}

// Moves the live endpoint from its current relays to those of the new network. With defaults A and
// B, switching to C removes A and B and inserts C; switching back to none inserts A and B, then
// removes C. If the new relay is A itself, only B is removed.
Task<> NetworkServer::apply_network(tessel_network::PeerNetwork network) {
  const auto relay = network.relay_config();
  std::optional<std::string> new_url;
  if (relay) {
    new_url = relay->url.serialize();
    for (const auto& url : default_relays.urls()) {
      if (url != *new_url) endpoint.remove_relay(url);
    }
    endpoint.insert_relay(endpoint_relay(*relay));
  } else {
    for (const auto& default_relay : default_relays.relays()) endpoint.insert_relay(default_relay);
  }
  // Drops the previous custom relay, after its successor or the defaults have been inserted. An
  // unchanged URL is kept, and the insertion above has already passed on its current token. A
  // previous relay that is also a default stays when the defaults return.
  if (relay_url) {
    const bool replaced = new_url && *new_url != *relay_url;
    const bool back_to_defaults = !new_url && !default_relays.contains(*relay_url);
    if (replaced || back_to_defaults) endpoint.remove_relay(*relay_url);
  }
  // Must come last, since the comparisons above need the old URL.
  relay_url = std::move(new_url);
  co_return;
}

// Takes the server by value, so the coroutine frame keeps the endpoint, its placement and the
// accept task alive until the end. Turning off throw_if_cancelled lets the remaining steps run
// even if the caller has been cancelled.
Task<> NetworkServer::shutdown(NetworkServer server) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The first close of a connection is the one its device reads: the endpoint closes each
  // with the code and reason its connection task would give it.
  auto closing = server.endpoint.close(kEndedCloseCode, std::string(kEndedReason));
  co_await std::move(closing);
  // Joining after the cancel makes sure the accept loop has ended before "stopped" is reported.
  if (server.accept_task) {
    auto task = std::move(*server.accept_task);
    server.accept_task.reset();
    task.cancel();
    auto joining = task.join();
    co_await std::move(joining);
  }
  server.daemon->set_network("stopped", std::nullopt, std::nullopt);
}

// The two halves live in the coroutine's frame, and stream_inner() is awaited there, so the
// references it gets stay valid while it runs. The caller must keep both streams alive until the
// task ends and pass a non-null rate_limit, which is dereferenced unchecked.
StreamHandler default_stream_handler() {
  return [](quorvel::peer::SendStream& send, quorvel::peer::RecvStream& recv,
            std::shared_ptr<Daemon> daemon, std::string device_id,
            std::shared_ptr<RateLimit> rate_limit) -> Task<types::Result<>> {
    QuicSendHalf send_half(send);
    QuicReceiveHalf receive_half(recv);
    auto serving =
        stream_inner(send_half, receive_half, std::move(daemon), std::move(device_id), *rate_limit);
    auto served = co_await std::move(serving);
    co_return served;
  };
}

}  // namespace agentd::network
