/*
 * Binds the listeners, turns each accepted socket into a Connection, counts admitted clients per
 * source, and logs a periodic report. listen() has to succeed before start(), which spawns one
 * accept loop per bound acceptor and the report loop, all on strand_. stop() posts its work to
 * that same strand, so it does not run alongside an accept loop's steps. Client counts and the
 * connection map are also reached from connections on other contexts, so each has its own mutex.
 */
#include "server.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "connection.hpp"
#include "escaped.hpp"
#include "quorvel/log/log.hpp"
#include "quorvel/rt/task.hpp"
#include "quorvel/text/ip_endpoint.hpp"

namespace quorvel::relay_server {

namespace {

using quorvel::rt::nothrow;
using namespace asio::experimental::awaitable_operators;

auto& log() {
  return quorvel::log::logger("quorvel_relay");
}

constexpr auto kReportInterval = std::chrono::seconds(10);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

void log_server_task(std::exception_ptr error) {
  log_escaped("relay", error);
}

}  // namespace

Server::Server(asio::io_context& io, Options options, std::shared_ptr<TlsCredentials> credentials,
               AccessKeys access_keys, rt::Clock& clock,
               std::vector<asio::io_context*> connection_contexts)
    : io_(io),
      connection_contexts_(std::move(connection_contexts)),
      strand_(asio::make_strand(io)),
      clock_(clock),
      options_(std::move(options)),
      credentials_(std::move(credentials)),
      access_keys_(std::move(access_keys)),
      stop_timer_(strand_, asio::steady_timer::time_point::max()) {}

std::expected<void, std::string> Server::listen() {
  for (const auto& endpoint : options_.listen) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(strand_);
    asio::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    // From here each step runs only if the ones before it succeeded, so ec still holds the first
    // error when it is reported.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    // Without this an IPv6 wildcard listener could also claim the IPv4 side of its port, and a
    // separate IPv4 listener on the same port would fail to bind.
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("cannot listen on {}: {}", text::endpoint_text(endpoint), ec.message()));
    }
    // Read back from the socket because an endpoint given with port 0 gets its real port only at
    // bind.
    const auto bound = acceptor->local_endpoint(ec);
    std::printf("listening %s\n", text::endpoint_text(bound).c_str());
    log().info("listening on {}", text::endpoint_text(bound));
    acceptors_.push_back(std::move(acceptor));
  }
  // Standard output is fully buffered when it is a pipe or a file; without the flush a parent
  // process waiting for the port would not see it.
  std::fflush(stdout);
  return {};
}

std::vector<asio::ip::tcp::endpoint> Server::bound() const {
  std::vector<asio::ip::tcp::endpoint> out;
  for (const auto& acceptor : acceptors_) {
    asio::error_code ec;
    // After stop() has closed an acceptor this gives a default endpoint, which keeps the positions
    // in step with the options.
    out.push_back(acceptor->local_endpoint(ec));
  }
  return out;
}

void Server::start() {
  for (auto& acceptor : acceptors_) {
    asio::co_spawn(strand_, accept_loop(*acceptor), log_server_task);
  }
  asio::co_spawn(strand_, report_loop(), log_server_task);
}

void Server::stop() {
  asio::post(strand_, [this] {
    // The exchange lets only the first stop() through; later calls find true and do nothing.
    if (stopping_.exchange(true)) return;
    asio::error_code ec;
    for (auto& acceptor : acceptors_) acceptor->close(ec);
    // A time in the past ends the waits now pending and makes later ones finish at once, so a loop
    // that is just about to wait does not hang.
    stop_timer_.expires_at(asio::steady_timer::time_point::min());
    std::vector<std::shared_ptr<Connection>> open;
    {
      // Only strong pointers are gathered under the lock; closing comes after its release, since
      // forget() takes the same mutex.
      std::lock_guard lock(connections_mutex_);
      for (auto& [_, weak] : connections_) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
    for (auto& connection : open) connection->close("the relay is stopping");
  });
}

bool Server::admit_client(const asio::ip::address& address) {
  const auto source = source_of(address).network;
  std::lock_guard lock(clients_mutex_);
  // The relay's total is checked before the map is touched, so a full relay adds no entry for a
  // new source. Both counts rise only after both checks pass: with a limit of 2 per source, a
  // third client from the same IPv6 /56 is refused and leaves both counts as they were.
  if (clients_ >= options_.max_clients) return false;
  auto& from_source = clients_by_source_[source];
  if (from_source >= options_.max_clients_per_source) return false;
  ++from_source;
  ++clients_;
  return true;
}

// Call once for each admit_client() that returned true, with the same address: the source's entry
// is taken to exist and the counts are not checked against zero.
void Server::release_client(const asio::ip::address& address) {
  const auto source = source_of(address).network;
  std::lock_guard lock(clients_mutex_);
  --clients_;
  const auto found = clients_by_source_.find(source);
  // Dropping the entry at zero keeps the map to sources that have clients now.
  if (--found->second == 0) clients_by_source_.erase(found);
}

// The pointer serves only as a map key and is not dereferenced. Whether to return memory is
// decided from the new count under the lock, but the work itself is posted, so neither the lock
// nor the caller waits for it.
void Server::forget(const Connection* connection) {
  bool return_memory;
  {
    std::lock_guard lock(connections_mutex_);
    connections_.erase(connection);
    return_memory = memory_return_.on_count(connections_.size());
  }
  if (return_memory) asio::post(strand_, [] { return_free_memory(); });
}

asio::awaitable<void> Server::accept_loop(asio::ip::tcp::acceptor& acceptor) {
  // The context is chosen before the accept, in turn across all listeners: with 3 contexts, a
  // next_context_ of 4 picks index 1. A failed accept uses up its turn too.
  while (!stopping_) {
    // Each connection's socket, timers and tasks live on a strand of their own.
    auto& context = connection_contexts_.empty()
                        ? io_
                        : *connection_contexts_[next_context_++ % connection_contexts_.size()];
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(context), nothrow);
    // stop() closes the acceptor, which ends the accept with an error; looking at stopping_ first
    // keeps that from being logged as a failure.
    if (stopping_) break;
    if (ec) {
      // Out of descriptors or memory: let the others go on and try again shortly.
      log().warn("accept failed: {}", ec.message());
      co_await (clock_.sleep_for(kAcceptRetry) || stop_timer_.async_wait(nothrow));
      continue;
    }
    // Until its upgrade a connection holds a slot of the pending pool, apart from the
    // admitted clients; a source past its share is closed at once, costing next to nothing,
    // and a full pool makes room by ending another source's oldest.
    const auto remote = socket.remote_endpoint(ec);
    auto slot = ec ? PendingConnections::Slot() : pending_.take(remote.address());
    if (!slot) {
      counters_.refused_at_accept.fetch_add(1, std::memory_order_relaxed);
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(slot));
    {
      std::lock_guard lock(connections_mutex_);
      // Nothing suspends between the check of stopping_ and this insertion, and stop()'s handler
      // shares the strand, so a new connection is either dropped there or found in the map here.
      // It is entered before start() so that its forget() has an entry to erase.
      connections_.emplace(connection.get(), connection);
      memory_return_.on_count(connections_.size());
    }
    connection->start();
  }
}

asio::awaitable<void> Server::report_loop() {
  std::uint64_t last_relayed = 0;
  std::uint64_t last_refused = 0;
  std::uint64_t last_made_room = 0;
  while (!stopping_) {
    co_await (clock_.sleep_for(kReportInterval) || stop_timer_.async_wait(nothrow));
    // The last interval's refusals are told when the relay stops, too.
    if (auto refused_upgrades = refused_upgrades_.take_summary()) {
      log().info("{}", *refused_upgrades);
    }
    if (stopping_) break;
    // The counters run from the relay's start and are not reset: 500 relayed in one interval and
    // 300 in the next are logged as 500, then 800.
    const auto relayed = counters_.datagrams_relayed.load();
    const auto refused = counters_.refused_at_accept.load();
    const auto made_room = pending_.ended_for_room();
    // An idle relay stays silent: a line is written only if one of these three counters moved or a
    // client is registered.
    if (relayed == last_relayed && refused == last_refused && made_room == last_made_room &&
        registry_.size() == 0) {
      continue;
    }
    last_relayed = relayed;
    last_refused = refused;
    last_made_room = made_room;
    log().info(
        "clients {}, datagrams relayed {}, dropped on full queues {}, dropped over the rate {}, "
        "clients dropped {}, connections refused at accept {}, pending connections ended for "
        "room {}",
        registry_.size(), relayed, counters_.dropped_queue_full.load(),
        counters_.dropped_over_rate.load(), counters_.clients_dropped.load(), refused, made_room);
  }
}

}  // namespace quorvel::relay_server
