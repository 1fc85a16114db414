#pragma once
// The relay: its listeners, the shared state every connection reads, and the counters.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "access_keys.hpp"
#include "memory.hpp"
#include "options.hpp"
#include "pending.hpp"
#include "quorvel/rt/clock.hpp"
#include "refusals.hpp"
#include "registry.hpp"
#include "source.hpp"
#include "tls.hpp"

namespace quorvel::relay_server {

class Connection;

struct Counters {
  std::atomic<std::uint64_t> datagrams_relayed{0};
  std::atomic<std::uint64_t> dropped_queue_full{0};
  std::atomic<std::uint64_t> dropped_over_rate{0};
  std::atomic<std::uint64_t> clients_dropped{0};
  // Connections closed at once: their source, or all, held the most not yet upgraded.
  std::atomic<std::uint64_t> refused_at_accept{0};
};

// Lives until the io_context has run out of work: every connection holds a reference to
// it, and a connection's last task ends before the context's run() returns. Every time
// rule (the upgrade and ClientAuth limits, keep-alives, idle and stalled clients, the
// rates, the report) runs on `clock`, which outlives the server.
class Server {
 public:
  // Connections are spread over `connection_contexts` in turn (just `io` when there are
  // none), each of which outlives the server as `io` does.
  Server(asio::io_context& io, Options options, std::shared_ptr<TlsCredentials> credentials,
         AccessKeys access_keys, rt::Clock& clock,
         std::vector<asio::io_context*> connection_contexts = {});

  // Binds every listener and prints "listening IP:PORT" for each on standard output.
  std::expected<void, std::string> listen();
  // The addresses bound by listen(), in the order of the options.
  std::vector<asio::ip::tcp::endpoint> bound() const;
  // Starts accepting, and the counters' periodic log line.
  void start();
  // Stops accepting and ends every connection; run() then returns once they are gone.
  // Safe from any thread.
  void stop();

  // For connections.
  const std::shared_ptr<TlsCredentials>& credentials() const { return credentials_; }
  const AccessKeys& access_keys() const { return access_keys_; }
  Registry& registry() { return registry_; }
  const Options& options() const { return options_; }
  Counters& counters() { return counters_; }
  RefusedUpgrades& refused_upgrades() { return refused_upgrades_; }
  rt::Clock& clock() { return clock_; }
  // Counts a client from `address` that passed the upgrade; false when the relay, or the
  // address's source, has its most.
  bool admit_client(const asio::ip::address& address);
  void release_client(const asio::ip::address& address);
  // A connection's last task has ended.
  void forget(const Connection* connection);

 private:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor);
  asio::awaitable<void> report_loop();

  asio::io_context& io_;
  std::vector<asio::io_context*> connection_contexts_;
  std::size_t next_context_ = 0;  // accept loops only, on strand_
  // The listeners, the report and the stop run here.
  asio::strand<asio::io_context::executor_type> strand_;
  rt::Clock& clock_;
  Options options_;
  std::shared_ptr<TlsCredentials> credentials_;
  AccessKeys access_keys_;
  Registry registry_;
  PendingConnections pending_;
  Counters counters_;
  RefusedUpgrades refused_upgrades_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  // Never expires by itself: stop() sets it in the past to end the report's wait.
  asio::steady_timer stop_timer_;
  std::mutex clients_mutex_;
  std::size_t clients_ = 0;                               // under clients_mutex_
  std::map<Source::Key, std::size_t> clients_by_source_;  // under clients_mutex_
  std::atomic<bool> stopping_{false};

  std::mutex connections_mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  MemoryReturn memory_return_;  // under connections_mutex_
};

}  // namespace quorvel::relay_server
