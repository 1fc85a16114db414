/*
 * Lets an endpoint that thinks in socket addresses reach peers through relays. Each pair of relay
 * URL and peer key gets a made-up IPv6 address: try_send turns it back into a route and hands the
 * data to that relay's client, while arrivals come through deliver into a queue that receive
 * drains. The tables and queue live in Routes, which client callbacks share so they can run after
 * the transport is gone. Where both mutexes are held, clients_mutex_ is taken first. Clients are
 * stopped outside the locks and kept in stopped_ until join_stopped has awaited them.
 */
#include "relay_transport.hpp"

#include <deque>

#include "quorvel/log/log.hpp"

namespace quorvel::peer::detail {
namespace {

log::Logger& logger() {
  return log::logger("quorvel::peer::relay");
}

// Stand-ins in use at most: beyond it datagrams from further keys are dropped.
constexpr std::size_t max_stand_ins = 16384;
// Received datagrams waiting for the endpoint, as a socket's receive buffer.
constexpr std::size_t max_received_bytes = 4 * 1024 * 1024;
constexpr std::size_t max_batch_datagrams = 64;
constexpr std::uint64_t local_index = 1;
// Starts above local_index, so no peer is given the local address.
constexpr std::uint64_t first_remote_index = 1 << 16;
constexpr std::uint16_t stand_in_port = 1;

// Writes the index big-endian into the low eight bytes: 1 gives 100::1 and 65536 gives 100::1:0.
// Distinct indexes therefore give distinct addresses.
SocketAddress stand_in_address(std::uint64_t index) {
  asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0x01;  // 100::/64
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return SocketAddress(asio::ip::address_v6(bytes), stand_in_port);
}

// Owns its bytes, because the span passed to deliver is not kept past the call.
struct Arrival {
  SocketAddress remote;
  std::vector<std::uint8_t> bytes;
};

// Since when a relay has said it does not know a peer, as heard by which registration of
// which of its clients.
struct Absence {
  rt::Clock::time_point since;
  std::uint64_t client = 0;
  std::uint64_t registration = 0;
};

}  // namespace

struct RelayTransport::Routes {
  explicit Routes(std::chrono::milliseconds grace) : peer_absence_grace(grace) {}

  const std::chrono::milliseconds peer_absence_grace;
  std::mutex mutex;
  std::map<std::pair<std::string, PublicKey>, SocketAddress> by_route;
  std::map<SocketAddress, RelayRoute> by_address;
  std::uint64_t next_index = first_remote_index;
  // The client each URL's datagrams are taken from: a replaced client's late ones are not.
  std::map<std::string, std::uint64_t> live;
  std::uint64_t next_client = 1;
  std::deque<Arrival> arrivals;
  // Equals the summed sizes in arrivals; deliver, receive and close each keep the two in step.
  std::size_t arrived_bytes = 0;
  bool closed = false;
  rt::Notify arrived;
  // How often each relay said it does not know a key.
  std::map<std::pair<std::string, PublicKey>, std::uint64_t> gone;
  rt::Notify gone_changed;
  // Peers a relay says it does not know, until a datagram from them arrives through it.
  std::map<std::pair<std::string, PublicKey>, Absence> absences;

  // True when `key` now counts as gone from the relay of `url` (see Settings).
  bool peer_gone(const std::string& url, std::uint64_t client, const PublicKey& key,
                 std::uint64_t registration, rt::Clock::time_point now) {
    bool absent = false;
    {
      std::lock_guard lock(mutex);
      auto it = live.find(url);
      if (closed || it == live.end() || it->second != client) return false;
      // Only keys that something here dialled: the table stays as small as the stand-ins.
      if (!by_route.contains({url, key})) return false;
      ++gone[{url, key}];
      // With a grace of 30 s, a first report at 0 s starts the absence, one at 10 s changes
      // nothing, and one at 31 s returns true and erases it. A further report then starts a new
      // absence, so the caller is not told again at once.
      const Absence heard{now, client, registration};
      // The first word of an absence starts it; a later one ends it once the grace is over.
      auto [absence, fresh] = absences.try_emplace({url, key}, heard);
      if (!fresh) {
        if (absence->second.client != client || absence->second.registration != registration) {
          // Registered afresh since (the relay restarted, say): the peer may be on its way
          // back as we were.
          absence->second = heard;
        } else if (now - absence->second.since >= peer_absence_grace) {
          absences.erase(absence);
          absent = true;
        }
      }
    }
    gone_changed.notify_all();
    return absent;
  }

  // The caller holds mutex. A known pair gets its old address even when the table is full; only a
  // new pair can come back empty. Both dialled peers and senders of arriving datagrams are entered
  // here.
  std::optional<SocketAddress> stand_in_locked(const std::string& url, const PublicKey& peer) {
    auto key = std::make_pair(url, peer);
    if (auto it = by_route.find(key); it != by_route.end()) return it->second;
    if (by_route.size() >= max_stand_ins) return std::nullopt;
    auto address = stand_in_address(next_index++);
    by_route.emplace(key, address);
    by_address.emplace(address, RelayRoute{url, peer});
    return address;
  }

  void deliver(const std::string& url, std::uint64_t client, const PublicKey& from,
               std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(mutex);
      auto it = live.find(url);
      if (closed || it == live.end() || it->second != client) return;
      // Cleared before the size check: a datagram that is then dropped for lack of room still
      // proves that the peer is there.
      if (!absences.empty()) absences.erase({url, from});
      // The limit is 4194304 bytes, so with 4194000 waiting a datagram of 1200 is dropped while
      // one of 300 still fits.
      if (arrived_bytes + bytes.size() > max_received_bytes) return;
      auto remote = stand_in_locked(url, from);
      if (!remote) return;
      arrivals.push_back(Arrival{*remote, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
      arrived_bytes += bytes.size();
    }
    arrived.notify_all();
  }
};

// routes_ reads settings_, not the moved-from parameter, so settings_ has to be declared before it
// in the class.
RelayTransport::RelayTransport(asio::any_io_executor executor, Settings settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      routes_(std::make_shared<Routes>(settings_.peer_absence_grace)) {}

RelayTransport::~RelayTransport() {
  close();
}

// Compares only the 64-bit prefix, so the local address counts too, and the port plays no part.
bool RelayTransport::is_stand_in(const SocketAddress& address) {
  if (!address.address().is_v6()) return false;
  auto bytes = address.address().to_v6().to_bytes();
  return bytes[0] == 0x01 &&
         std::all_of(bytes.begin() + 1, bytes.begin() + 8, [](auto b) { return b == 0; });
}

SocketAddress RelayTransport::local_address() const {
  return stand_in_address(local_index);
}

rt::Task<std::error_code> RelayTransport::receive(ReceiveBatch& batch) {
  // A copy of the pointer keeps the mutex and the queue alive while the coroutine is suspended.
  auto routes = routes_;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(routes->mutex);
      if (routes->closed) co_return asio::error::bad_descriptor;
      if (!routes->arrivals.empty()) {
        // With 100 waiting, this call takes 64 and the next takes 36.
        std::size_t count = std::min(routes->arrivals.size(), max_batch_datagrams);
        batch.datagrams.clear();
        // Grown before the loop, so the buffers already listed in the batch do not move while it
        // fills. It never shrinks, which keeps the entries for later calls.
        batch.storage.resize(std::max(batch.storage.size(), count));
        auto local = local_address();
        for (std::size_t i = 0; i < count; ++i) {
          auto& arrival = routes->arrivals.front();
          routes->arrived_bytes -= arrival.bytes.size();
          batch.storage[i] = std::move(arrival.bytes);
          batch.datagrams.push_back(
              {arrival.remote, local, batch.storage[i], udp_io::Ecn::not_ect});
          routes->arrivals.pop_front();
        }
        co_return std::error_code{};
      }
      // Read under the lock that guards the queue: a datagram queued after the check moves the
      // generation past seen, and the wait returns.
      seen = routes->arrived.generation();
    }
    if (auto ec = co_await routes->arrived.wait_changed(seen)) co_return ec;
  }
}

// Reports everything as sent, even with no route or client: such data is dropped, as a network may
// lose any datagram. The route is copied out so that the two mutexes are not held together.
SendReport RelayTransport::try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                                    std::size_t segment_size, const SendOptions&) {
  std::optional<RelayRoute> route;
  {
    std::lock_guard lock(routes_->mutex);
    if (auto it = routes_->by_address.find(remote); it != routes_->by_address.end())
      route = it->second;
  }
  SendReport sent{SendOutcome::sent, data.size()};
  // A segment size of zero would keep the loop below from advancing.
  if (!route || segment_size == 0) return sent;
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(route->url);
  if (it == clients_.end()) return sent;
  // 3000 bytes in segments of 1200 go out as 1200, 1200 and 600.
  for (std::size_t at = 0; at < data.size(); at += segment_size) {
    it->second->send(route->peer, data.subspan(at, std::min(segment_size, data.size() - at)));
  }
  return sent;
}

// Ready at once, since try_send never reports that it would block.
rt::Task<std::error_code> RelayTransport::wait_writable() {
  co_return std::error_code{};
}

// Succeeds without doing anything, as the transport has no socket of its own.
std::error_code RelayTransport::rebind() {
  return {};
}

// May be called again: the second time there are no clients left to stop. It does not wait for
// their tasks; that takes join_stopped.
void RelayTransport::close() {
  std::map<std::string, std::shared_ptr<RelayClient>> clients;
  {
    std::lock_guard lock(clients_mutex_);
    // Set in the same critical section as the swap, so an insert either has its client stopped
    // here or sees the flag and adds none.
    closed_ = true;
    clients.swap(clients_);
    for (auto& [url, client] : clients) stopped_.push_back(client);
  }
  for (auto& [url, client] : clients) client->stop();
  {
    std::lock_guard lock(routes_->mutex);
    routes_->closed = true;
    routes_->arrivals.clear();
    routes_->arrived_bytes = 0;
  }
  routes_->arrived.notify_all();
}

void RelayTransport::insert(const RelayConfig& relay) {
  std::shared_ptr<RelayClient> replaced;
  {
    std::lock_guard lock(clients_mutex_);
    if (closed_) return;
    auto& slot = clients_[relay.url];
    // An unchanged configuration leaves the running client and its connection alone.
    if (slot && slot->config() == relay) return;
    std::uint64_t id = 0;
    {
      std::lock_guard routes_lock(routes_->mutex);
      id = routes_->next_client++;
      // Recorded before the new client exists, so its first datagram is accepted. If client 1 is
      // replaced by 2, whatever 1 still delivers is dropped from here on.
      routes_->live[relay.url] = id;
    }
    // Holds Routes and not the transport, so a client that is still winding down can call it after
    // the transport is destroyed.
    auto sink = [routes = routes_, url = relay.url, id](const PublicKey& from,
                                                        std::span<const std::uint8_t> bytes) {
      routes->deliver(url, id, from, bytes);
    };
    // The client uses the clock until its task ends, and calls this only from that task.
    auto gone = [routes = routes_, url = relay.url, id, &clock = settings_.clock,
                 absent = settings_.on_peer_absent](const PublicKey& key,
                                                    std::uint64_t registration) {
      // peer_gone has released its lock by the time absent runs, so the callback may ask the
      // transport about routes.
      if (routes->peer_gone(url, id, key, registration, clock.now()) && absent) absent(url, key);
    };
    replaced = std::exchange(
        slot, std::make_shared<RelayClient>(
                  executor_, RelayClient::Settings{relay, settings_.key, settings_.resolver,
                                                   settings_.clock, settings_.random, sink, gone}));
    if (replaced) keep_stopped_locked(replaced);
  }
  if (replaced) replaced->stop();
  logger().info("relay {} {}", relay.url, replaced ? "replaced" : "added");
}

void RelayTransport::remove(const std::string& url) {
  std::shared_ptr<RelayClient> removed;
  {
    std::lock_guard lock(clients_mutex_);
    auto it = clients_.find(url);
    if (it == clients_.end()) return;
    removed = std::move(it->second);
    clients_.erase(it);
    keep_stopped_locked(removed);
  }
  {
    std::lock_guard lock(routes_->mutex);
    routes_->live.erase(url);
  }
  removed->stop();
  logger().info("relay {} removed", url);
}

// The caller holds clients_mutex_. Finished clients are swept out first, so repeated replacements
// do not pile up entries.
void RelayTransport::keep_stopped_locked(std::shared_ptr<RelayClient> client) {
  std::erase_if(stopped_, [](const auto& stopped) { return stopped->finished(); });
  stopped_.push_back(std::move(client));
}

rt::Task<> RelayTransport::join_stopped() {
  std::vector<std::shared_ptr<RelayClient>> stopped;
  {
    std::lock_guard lock(clients_mutex_);
    // Copied so that the mutex is not held across the awaits. A client stopped meanwhile is not
    // awaited by this call and stays listed until it has finished.
    stopped = stopped_;
  }
  for (const auto& client : stopped) co_await client->join();
  std::lock_guard lock(clients_mutex_);
  std::erase_if(stopped_, [](const auto& client) { return client->finished(); });
}

void RelayTransport::reconnect() {
  std::lock_guard lock(clients_mutex_);
  for (const auto& [url, client] : clients_) client->reconnect();
}

std::vector<std::string> RelayTransport::connected_urls() const {
  std::vector<std::string> out;
  std::lock_guard lock(clients_mutex_);
  for (const auto& [url, client] : clients_) {
    if (client->status().registered) out.push_back(url);
  }
  return out;
}

// The returned pointer keeps the client object alive even if the relay is removed right after.
std::shared_ptr<RelayClient> RelayTransport::client(const std::string& url) const {
  std::lock_guard lock(clients_mutex_);
  auto it = clients_.find(url);
  return it == clients_.end() ? nullptr : it->second;
}

// Needs no client for the URL, so an address can be had before its relay is inserted. Empty once
// the table is full and the pair is new.
std::optional<SocketAddress> RelayTransport::stand_in(const std::string& url,
                                                      const PublicKey& peer) {
  std::lock_guard lock(routes_->mutex);
  return routes_->stand_in_locked(url, peer);
}

std::uint64_t RelayTransport::gone_count(const std::string& url, const PublicKey& peer) const {
  std::lock_guard lock(routes_->mutex);
  auto it = routes_->gone.find({url, peer});
  return it == routes_->gone.end() ? 0 : it->second;
}

// seen is an earlier gone_count, so a report made between the two calls is not lost: after a count
// of 2, this returns as soon as the count is 3, at once if it already is. Reports about other
// peers wake the loop too, hence the check on each round.
rt::Task<> RelayTransport::wait_gone(std::string url, PublicKey peer, std::uint64_t seen) {
  auto routes = routes_;
  for (;;) {
    // Taken before the count is looked at, since peer_gone raises the count first and notifies
    // afterwards.
    auto generation = routes->gone_changed.generation();
    {
      std::lock_guard lock(routes->mutex);
      if (routes->closed) co_return;
      auto it = routes->gone.find({url, peer});
      if (it != routes->gone.end() && it->second != seen) co_return;
    }
    if (co_await routes->gone_changed.wait_changed(generation)) co_return;
  }
}

// The inverse of stand_in; empty for an address that was never handed out, the local one included.
std::optional<RelayRoute> RelayTransport::route_of(const SocketAddress& address) const {
  std::lock_guard lock(routes_->mutex);
  auto it = routes_->by_address.find(address);
  if (it == routes_->by_address.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvel::peer::detail
