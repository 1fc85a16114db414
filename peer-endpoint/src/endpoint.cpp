#include "quorvel/peer/endpoint.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <set>

#include "core.hpp"
#include "relay_client.hpp"
#include "relay_transport.hpp"
#include "veyra/netmon/monitor.hpp"

namespace quorvel::peer {
namespace {

constexpr std::string_view endpoint_closed_reason = "endpoint closed";

}  // namespace

std::optional<std::string> EndpointAddress::relay_url() const {
  if (relay_urls.empty()) return std::nullopt;
  return relay_urls.front();
}

// ---- Builder ----

Builder Builder::empty() {
  return Builder();
}

Builder& Builder::default_preset() {
  relay_mode_ = RelayMode::preset();
  return *this;
}

Builder& Builder::dns_resolver(std::shared_ptr<Resolver> resolver) {
  resolver_ = std::move(resolver);
  return *this;
}

Builder& Builder::secret_key(const SecretKey& key) {
  key_ = key;
  return *this;
}

Builder& Builder::alpns(std::vector<std::string> protocols) {
  alpns_ = std::move(protocols);
  return *this;
}

Builder& Builder::relay_mode(RelayMode mode) {
  relay_mode_ = std::move(mode);
  return *this;
}

Result<> Builder::bind_address(const SocketAddress& address) {
  auto ip = address.address();
  if (ip.is_multicast()) return std::unexpected(EndpointError::invalid_bind_address());
  if (ip.is_v6() && ip.to_v6().scope_id() != 0)
    return std::unexpected(EndpointError::invalid_bind_address());
  auto& slot = address.family() == AddressFamily::ipv4 ? bind_v4_ : bind_v6_;
  if (slot) return std::unexpected(EndpointError::invalid_bind_address());
  slot = address;
  return {};
}

Builder& Builder::transport(const TransportConfig& config) {
  transport_ = config;
  return *this;
}

Builder& Builder::clock(rt::Clock& clock) {
  clock_ = &clock;
  return *this;
}

Builder& Builder::random(rt::RandomSource& random) {
  random_ = &random;
  return *this;
}

Builder& Builder::present_foreign_key_ForTest(const PublicKey& key) {
  presented_key_ = key;
  return *this;
}

Builder& Builder::monitor_socket_failure_ForTest(std::error_code error) {
  monitor_socket_failure_ = error;
  return *this;
}

Result<Endpoint> Builder::bind(asio::any_io_executor executor) const {
  SecretKey key = key_ ? *key_ : SecretKey::generate(random_ ? *random_ : rt::system_random());
  auto credentials = detail::TlsCredentials::create(key, presented_key_.value_or(key.public_key()));
  if (!credentials) return std::unexpected(EndpointError::bind_failed());
  auto core = std::make_shared<detail::EndpointCore>(*this, executor, key, std::move(*credentials));
  if (relay_mode_.kind() == RelayMode::Kind::preset) core->relays = default_relay_map();
  if (relay_mode_.kind() == RelayMode::Kind::custom) core->relays = relay_mode_.map();

  bool explicit_addresses = bind_v4_ || bind_v6_;
  auto v4 = bind_v4_.value_or(SocketAddress::unspecified(AddressFamily::ipv4));
  auto socket = bind_udp_socket(executor, v4, core->clock);
  if (!socket && (bind_v4_ || !explicit_addresses)) return std::unexpected(socket.error());
  if (socket) core->sockets.push_back(std::move(*socket));
  if (bind_v6_ || !explicit_addresses) {
    auto v6 = bind_v6_.value_or(SocketAddress::unspecified(AddressFamily::ipv6));
    auto socket6 = bind_udp_socket(executor, v6, core->clock);
    // Without a saved IPv6 address a machine without IPv6 just gets no IPv6 socket.
    if (!socket6 && bind_v6_) return std::unexpected(socket6.error());
    if (socket6) core->sockets.push_back(std::move(*socket6));
  }
  for (auto& s : core->sockets) core->bound.push_back(s->local_address());
  // Posted: the relay client that heard it must not be the one to drop the last hold on
  // the core, which owns it.
  auto peer_absent = [executor, weak = std::weak_ptr(core)](const std::string& url,
                                                            const PublicKey& peer) {
    asio::post(executor, [weak, url, peer] {
      auto core = weak.lock();
      if (!core) return;
      std::lock_guard lock(core->mutex);
      if (!core->closed) core->lose_relay_peer_locked(url, peer);
    });
  };
  auto relays = std::make_unique<detail::RelayTransport>(
      executor,
      detail::RelayTransport::Settings{key, core->resolver, core->clock, core->random,
                                       core->transport.relay_peer_absence_grace, peer_absent});
  core->relay_transport = relays.get();
  core->relay_socket = core->sockets.size();
  core->sockets.push_back(std::move(relays));
  for (const auto& relay : core->relays.relays()) core->relay_transport->insert(relay);
  core->writer_running.assign(core->sockets.size(), false);
  core->blocked.resize(core->sockets.size());
  if (auto watching = detail::start_network_watch(*core, monitor_socket_failure_); !watching)
    return std::unexpected(watching.error());
  {
    std::lock_guard lock(core->mutex);
    core->start_receivers();
  }
  return Endpoint(std::move(core));
}

// ---- Endpoint ----

// Closes the endpoint, without waiting, when the last handle goes away.
struct Endpoint::Owner {
  explicit Owner(std::shared_ptr<detail::EndpointCore> c) : core(std::move(c)) {}
  ~Owner() {
    // Released after the lock: its tasks stop with it.
    std::unique_ptr<veyra::netmon::Monitor> monitor;
    std::lock_guard lock(core->mutex);
    if (!core->closed) {
      core->closed = true;
      core->close_all_locked(0, endpoint_closed_reason);
    }
    for (auto& task : core->tasks) task.cancel();
    monitor = std::move(core->network.monitor);
  }
  std::shared_ptr<detail::EndpointCore> core;
};

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core)
    : core_(core), owner_(std::make_shared<Owner>(std::move(core))) {}

EndpointId Endpoint::id() const {
  return core_->key.public_key();
}

const SecretKey& Endpoint::secret_key() const {
  return core_->key;
}

std::vector<SocketAddress> Endpoint::bound_sockets() const {
  std::lock_guard lock(core_->mutex);
  return core_->bound;
}

Result<> Endpoint::rebind_sockets() {
  return core_->rebind_all();
}

EndpointAddress Endpoint::current_address() const {
  std::lock_guard lock(core_->mutex);
  EndpointAddress address{id(), core_->relay_transport->connected_urls(), {}};
  // The sockets bound to an address of their own first, then the interfaces' addresses in
  // the order a device most likely reaches them (an invitation keeps only the first few),
  // each at the port of the socket of its family bound to all addresses.
  std::set<SocketAddress> listed;
  auto add = [&](SocketAddress socket) {
    if (listed.insert(socket).second) address.direct_addresses.push_back(socket);
  };
  for (const auto& bound : core_->bound) {
    if (!bound.address().is_unspecified()) add(bound);
  }
  for (const auto& ip : core_->network.direct_ips) {
    for (const auto& bound : core_->bound) {
      if (bound.address().is_unspecified() && ip.is_v4() == bound.address().is_v4())
        add(SocketAddress(ip, bound.port()));
    }
  }
  return address;
}

RelayMap Endpoint::default_relay_map() const {
  return peer::default_relay_map();
}

RelayMap Endpoint::relay_map() const {
  std::lock_guard lock(core_->mutex);
  return core_->relays;
}

std::optional<RelayConfig> Endpoint::insert_relay(RelayConfig relay) {
  std::lock_guard lock(core_->mutex);
  if (!core_->closed) core_->relay_transport->insert(relay);
  return core_->relays.insert(std::move(relay));
}

std::optional<RelayConfig> Endpoint::remove_relay(const std::string& url) {
  std::lock_guard lock(core_->mutex);
  core_->relay_transport->remove(url);
  core_->lose_relay_locked(url);
  return core_->relays.remove(url);
}

std::vector<RelayState> Endpoint::relay_states() const {
  std::vector<RelayState> out;
  std::lock_guard lock(core_->mutex);
  for (const auto& url : core_->relays.urls()) {
    RelayState state{url, false, std::nullopt, {}};
    if (auto client = core_->relay_transport->client(url)) {
      auto status = client->status();
      state.connected = status.registered;
      state.last_error = status.last_error;
      state.last_cause = status.last_cause;
    }
    out.push_back(std::move(state));
  }
  return out;
}

rt::Task<bool> Endpoint::wait_relay(std::string url, RelayLink link,
                                    std::chrono::milliseconds limit) {
  auto core = core_;
  std::shared_ptr<detail::RelayClient> client;
  {
    std::lock_guard lock(core->mutex);
    if (!core->closed) client = core->relay_transport->client(url);
  }
  if (!client) co_return link == RelayLink::disconnected;
  co_return co_await detail::wait_registered(*client, core->clock, limit, link);
}

std::size_t Endpoint::dials_awaiting_registration_ForTest() const {
  std::lock_guard lock(core_->mutex);
  return core_->dials_awaiting_registration;
}

std::shared_ptr<Resolver> Endpoint::resolver() const {
  return core_->resolver;
}

rt::Task<std::optional<Incoming>> Endpoint::accept() {
  auto core = core_;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(core->mutex);
      if (!core->accept_queue.empty()) {
        auto incoming = std::move(core->accept_queue.front());
        core->accept_queue.pop_front();
        co_return Incoming(std::move(incoming));
      }
      if (core->closed) co_return std::nullopt;
      seen = core->accept_changed.generation();
    }
    auto ec = co_await core->accept_changed.wait_changed(seen);
    // A cancellation that came while the wake-up was on its way ended no wait.
    if (ec || co_await rt::cancelled()) co_return std::nullopt;
  }
}

rt::Task<Result<Connection>> Endpoint::connect(const EndpointId& peer, const SocketAddress& address,
                                               std::string alpn, std::chrono::milliseconds limit) {
  Connecting connecting;
  {
    std::lock_guard lock(core_->mutex);
    auto c = core_->create_client(peer, address, std::move(alpn));
    if (!c) co_return std::unexpected(c.error());
    connecting = Connecting(std::make_shared<detail::ConnectionLease>(std::move(*c)));
  }
  co_return co_await connecting.handshake(limit);
}

namespace {

// One relay dial counted in dials_awaiting_registration for as long as it lives.
class AwaitingRegistration {
 public:
  explicit AwaitingRegistration(detail::EndpointCore& core) : core_(core) {
    std::lock_guard lock(core_.mutex);
    ++core_.dials_awaiting_registration;
  }
  ~AwaitingRegistration() {
    std::lock_guard lock(core_.mutex);
    --core_.dials_awaiting_registration;
  }
  AwaitingRegistration(const AwaitingRegistration&) = delete;
  AwaitingRegistration& operator=(const AwaitingRegistration&) = delete;

 private:
  detail::EndpointCore& core_;  // the dial holds the core
};

}  // namespace

rt::Task<Result<Connection>> Endpoint::connect(const EndpointId& peer, const RelayAddress& relay,
                                               std::string alpn, std::chrono::milliseconds limit) {
  auto core = core_;
  auto started = core->clock.now();
  std::shared_ptr<detail::RelayClient> client;
  {
    std::lock_guard lock(core->mutex);
    if (core->closed) co_return std::unexpected(EndpointError::endpoint_closed());
    client = core->relay_transport->client(relay.url);
  }
  if (!client) co_return std::unexpected(EndpointError::relay_not_configured());
  // Packets sent before the registration would be lost: wait for it first. A client is
  // stopped when its relay is removed (the dial fails at once, as its handshake would) or
  // replaced by a new entry (whose client is waited on instead).
  for (;;) {
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(core->clock.now() - started);
    auto left = std::max(limit - waited, std::chrono::milliseconds(0));
    bool registered = false;
    {
      // Counted down however the wait ends, a dial dropped in it included.
      AwaitingRegistration awaiting(*core);
      registered = co_await detail::wait_registered_unless_refused(*client, core->clock, left);
    }
    if (registered) break;
    // Refused (a 401, say) or out of time; a refusal stays one until the entry changes, so
    // the dial does not wait out its limit for it.
    auto status = client->status();
    if (!status.stopped)
      co_return std::unexpected(status.last_error.value_or(EndpointError::handshake_timed_out()));
    {
      std::lock_guard lock(core->mutex);
      if (core->closed) co_return std::unexpected(EndpointError::endpoint_closed());
      client = core->relay_transport->client(relay.url);
    }
    if (!client) co_return std::unexpected(EndpointError::relay_connection_lost());
  }
  Connecting connecting;
  std::uint64_t gone_seen = 0;
  {
    std::lock_guard lock(core->mutex);
    auto stand_in = core->relay_transport->stand_in(relay.url, peer);
    if (!stand_in) co_return std::unexpected(EndpointError::connect_failed());
    // Counted before the first packet leaves: a PeerGone from now on answers this dial.
    gone_seen = core->relay_transport->gone_count(relay.url, peer);
    auto c = core->create_client(peer, *stand_in, std::move(alpn));
    if (!c) co_return std::unexpected(c.error());
    connecting = Connecting(std::make_shared<detail::ConnectionLease>(std::move(*c)));
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(limit - (core->clock.now() - started));
  // A peer the relay does not know fails the dial at once rather than at its time limit.
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (connecting.handshake(std::max(left, std::chrono::milliseconds(1))) ||
                           core->relay_transport->wait_gone(relay.url, peer, gone_seen));
  if (outcome.index() == 1) co_return std::unexpected(EndpointError::relay_peer_absent());
  co_return std::get<0>(std::move(outcome));
}

rt::Task<> Endpoint::close() {
  return close(0, std::string(endpoint_closed_reason));
}

rt::Task<> Endpoint::close(std::uint64_t code, std::string reason) {
  auto core = core_;
  {
    std::lock_guard lock(core->mutex);
    if (!core->closed) {
      core->closed = true;
      core->close_all_locked(code, reason);
    }
  }
  std::vector<rt::ScopedTask> tasks;
  {
    std::lock_guard lock(core->mutex);
    tasks = std::move(core->tasks);
    core->tasks.clear();
  }
  for (auto& task : tasks) task.cancel();
  for (auto& task : tasks) co_await task.join();
  {
    std::unique_ptr<veyra::netmon::Monitor> monitor;
    std::lock_guard lock(core->mutex);
    monitor = std::move(core->network.monitor);
    for (auto& socket : core->sockets) socket->close();
  }
  // The relay clients' tasks end after their sockets: a caller may destroy the executor's
  // context as soon as this returns. The transport lives as long as the core we hold.
  co_await core->relay_transport->join_stopped();
}

Result<> detail::EndpointCore::rebind_all() {
  std::vector<UdpSocket*> targets;
  {
    std::lock_guard lock(mutex);
    if (closed) return std::unexpected(EndpointError::endpoint_closed());
    // The relay transport has nothing to bind.
    for (std::size_t i = 0; i < bound.size(); ++i) targets.push_back(sockets[i].get());
  }
  // Outside the endpoint's lock, which the binds need not hold up. The sockets live as
  // long as the core, which the caller holds.
  Result<> outcome;
  for (auto* socket : targets) {
    if (socket->rebind() && outcome) outcome = std::unexpected(EndpointError::bind_failed());
  }
  std::lock_guard lock(mutex);
  for (std::size_t i = 0; i < targets.size(); ++i) bound[i] = targets[i]->local_address();
  return outcome;
}

bool Endpoint::is_closed() const {
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

}  // namespace quorvel::peer
