// The peer service: start_network, apply_network, stop_network.

#include "agentd/identity/identity.hpp"
#include "command_support.hpp"
#include "quorvel/peer/key_file.hpp"
#include "quorvel/rt/runtime.hpp"
#include "tessel_network/peer_network.hpp"

namespace quorvel::test_host {
namespace {

using agentd::network::NetworkServer;

// {"directAddresses": [...], "relayUrl": ..., "relayAccessKey": ...}, each optional.
std::optional<tessel_network::PeerNetwork> peer_network(Args& args) {
  // Nothing comes back in two cases: a read noted a problem in args.missing, or validate refused
  // the values. Callers test args.missing first to tell the two apart.
  tessel_network::PeerNetwork network;
  // Read only when present, so leaving it out keeps the default-constructed list.
  if (args.json.is_object() && args.json.contains("directAddresses")) {
    network.direct_addresses = args.texts("directAddresses");
  }
  network.relay_url = args.optional_text("relayUrl");
  network.relay_access_key = args.optional_text("relayAccessKey");
  if (!args.missing.empty()) return std::nullopt;
  return tessel_network::PeerNetwork::validate(std::move(network));
}

// The settings' relay as the endpoint gets it, with the command line's CA file.
std::optional<quorvel::peer::RelayConfig> settings_relay(
    const Host& host, const tessel_network::PeerNetwork& network) {
  auto relay = network.relay_config();
  if (!relay) return std::nullopt;
  return quorvel::peer::RelayConfig{relay->url.serialize(), relay->auth_token, host.relay_ca};
}

// The endpoint's relays at start: the settings' relay, else the command line's; nothing
// leaves the service's own choice (the preset's relays, or none when disabled).
std::optional<quorvel::peer::RelayConfig> starting_relay(const Host& host,
                                                         const tessel_network::PeerNetwork& network,
                                                         agentd::network::RelayUse relays) {
  // Tested first, so with "relaysEnabled": false neither relayUrl nor --relay reaches the
  // endpoint. Otherwise relayUrl A with --relay B gives A, and B is used only when the settings
  // yield no relay.
  if (relays == agentd::network::RelayUse::disabled) return std::nullopt;
  if (auto relay = settings_relay(host, network)) return relay;
  return host.relay;
}

// The service gives a relay of the settings no CA file; with --relay-ca every entry
// gets that one.
void give_relays_the_ca(const Host& host, quorvel::peer::Endpoint& endpoint) {
  if (!host.relay_ca) return;
  const auto map = endpoint.relay_map();
  // Each entry is a copy: setting its CA file changes nothing in the endpoint until insert_relay
  // hands it back.
  for (auto relay : map.relays()) {
    // An entry that already has a CA file is left alone, so a relay given host.relay_ca earlier is
    // not inserted again by a later apply_network.
    if (relay.ca_file) continue;
    relay.ca_file = host.relay_ca;
    endpoint.insert_relay(std::move(relay));
  }
}

Json relay_urls(const NetworkServer& server) {
  Json urls = Json::array();
  for (const auto& url : server.endpoint.relay_map().urls()) urls.push_back(url);
  return urls;
}

// Reads the endpoint at the moment of the call, so callers finish their relay changes first.
// "relays" lists what is configured, whether or not the endpoint is registered there;
// network_address tells that.
Json network_answer(const NetworkServer& server) {
  Json value = Json::object();
  value["endpointId"] = server.endpoint.id().to_text();
  Json bound = Json::array();
  for (const auto& socket : server.endpoint.bound_sockets()) bound.push_back(socket.to_string());
  value["boundAddresses"] = std::move(bound);
  value["relays"] = relay_urls(server);
  return value;
}

// The key of "keyFile" (created when absent), or the host's own from the keychain.
quorvel::rt::Task<agentd::types::Result<quorvel::peer::SecretKey>> secret_key(
    Host& host, std::optional<std::string> key_file) {
  if (key_file) {
    // The path comes from the command's arguments, so a failure here is answered as
    // invalid_arguments, while a keychain failure below keeps its own error.
    auto key = quorvel::peer::load_or_create_key_file(*key_file);
    if (!key)
      co_return std::unexpected(
          agentd::types::TesselError::create("invalid_arguments", key.error()));
    co_return std::move(*key);
  }
  // Loading the identity may block, so it runs on the daemon's blocking pool and this coroutine
  // only waits for it.
  auto loading = quorvel::rt::run_blocking(
      *host.daemon->blocking_pool(), [] { return agentd::identity::load_or_create_identity(); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  (void)host.daemon->check_store_continuity(loaded->origin);
  co_return quorvel::peer::SecretKey(loaded->key.bytes());
}

quorvel::rt::Task<Answer> start_network(Host& host, const Json& json) {
  Args args{json, {}};
  auto key_file = args.optional_text("keyFile");
  // Only a boolean false disables relays: a missing key, null or the string "false" leaves them
  // enabled.
  const bool relays_disabled = json.is_object() && json.contains("relaysEnabled") &&
                               json["relaysEnabled"].is_boolean() &&
                               !json["relaysEnabled"].get<bool>();
  const auto relays =
      relays_disabled ? agentd::network::RelayUse::disabled : agentd::network::RelayUse::enabled;
  auto network = peer_network(args);
  if (!args.missing.empty()) co_return bad_arguments(args.missing);
  if (!network) co_return bad_arguments("the network settings are not valid");
  // The arguments are checked before this, so a malformed call answers without waiting for another
  // command. The lock is then held across every wait below: a second start_network waits here,
  // then finds host.network set and is refused.
  auto guard = co_await host.network_lock.lock();
  if (!guard) co_return bad_arguments("cancelled");
  // Checked before the key is loaded, so a refused start creates no key file and does not touch
  // the keychain.
  if (host.network) co_return bad_arguments("the network is already running");
  auto key = co_await secret_key(host, key_file);
  if (!key) co_return failure(key.error());
  agentd::network::NetworkOptions options;
  // Must come before the start call, which moves *network away. Without a relay the hook stays
  // unset and the builder keeps its own relay choice.
  if (auto relay = starting_relay(host, *network, relays)) {
    // The relay is moved into the closure because the local one ends with this if, before the
    // builder is configured.
    options.endpoint_ForTest = [relay = std::move(*relay)](quorvel::peer::Builder& builder) {
      builder.relay_mode(quorvel::peer::RelayMode::custom(quorvel::peer::RelayMap({relay})));
    };
  }
  auto starting = NetworkServer::start_with_network(host.daemon, *key, std::move(*network), relays,
                                                    std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    // As the desktop shell does: a failed start is recorded with its message.
    host.daemon->set_network("error", std::nullopt, started.error().message);
    co_return failure(started.error());
  }
  // Filled only after a successful start, so a failed one leaves the slot empty and start_network
  // can be tried again.
  host.network.emplace(std::move(*started));
  co_return Answer{true, network_answer(*host.network)};
}

quorvel::rt::Task<Answer> apply_network(Host& host, const Json& json) {
  Args args{json, {}};
  auto network = peer_network(args);
  if (!args.missing.empty()) co_return bad_arguments(args.missing);
  if (!network) co_return bad_arguments("the network settings are not valid");
  auto guard = co_await host.network_lock.lock();
  if (!guard) co_return bad_arguments("cancelled");
  if (!host.network) co_return bad_arguments("the network is not running");
  auto applying = host.network->apply_network(std::move(*network));
  co_await std::move(applying);
  // Has to follow the finished apply: only then does the endpoint's map hold the new settings'
  // relay, which comes without a CA file.
  give_relays_the_ca(host, host.network->endpoint);
  co_return Answer{true, network_answer(*host.network)};
}

// Where the running endpoint can be reached now: a relay is listed only while the
// endpoint is registered with it.
quorvel::rt::Task<Answer> network_address(Host& host, const Json&) {
  auto guard = co_await host.network_lock.lock();
  if (!guard) co_return bad_arguments("cancelled");
  if (!host.network) co_return bad_arguments("the network is not running");
  // One snapshot serves both lists, so they describe the same moment.
  const auto address = host.network->endpoint.current_address();
  Json relays = Json::array();
  for (const auto& url : address.relay_urls) relays.push_back(url);
  Json direct = Json::array();
  for (const auto& socket : address.direct_addresses) direct.push_back(socket.to_string());
  Json value = Json::object();
  value["relayUrls"] = std::move(relays);
  value["directAddresses"] = std::move(direct);
  co_return Answer{true, std::move(value)};
}

}  // namespace

quorvel::rt::Task<> stop_network(Host& host) {
  auto guard = co_await host.network_lock.lock();
  if (!guard || !host.network) co_return;
  // Moving the server out leaves the optional engaged; the reset is what makes host.network read
  // as stopped. Both precede the shutdown, so a shutdown that throws leaves no moved-from server
  // in the slot. The lock is held until it ends, so a waiting start_network begins only
  // afterwards.
  auto server = std::move(*host.network);
  host.network.reset();
  auto stopping = NetworkServer::shutdown(std::move(server));
  co_await std::move(stopping);
}

std::map<std::string, Handler> network_commands() {
  return {
      {"start_network", start_network},
      {"apply_network", apply_network},
      {"network_address", network_address},
      {"stop_network",
       [](Host& host, const Json&) -> quorvel::rt::Task<Answer> {
         // Wraps the exit's own stop as a command. It answers null also when no network was
         // running.
         auto stopping = stop_network(host);
         co_await std::move(stopping);
         co_return Answer{true, nullptr};
       }},
  };
}

}  // namespace quorvel::test_host
