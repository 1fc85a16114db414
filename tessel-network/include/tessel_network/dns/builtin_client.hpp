#pragma once
// The endpoint's own DNS client on c-ares: A, AAAA and TXT questions to the name servers
// of a resolv.conf file, each lookup within a time limit, answers cached for their TTL.
// Names are asked as given: no search list, no hosts file.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quorvel/rt/clock.hpp"
#include "tessel_network/dns/dns_client.hpp"

namespace tessel_network::dns {

class AresChannel;
class AnswerCache;
enum class RecordKind;

struct BuiltinDnsClientOptions {
  // Where the client's sockets and timers wait; its execution context must outlive the
  // client (and the lookups, which keep it alive).
  asio::any_io_executor executor;
  // Runs the lookup limit and the cache lifetimes; must outlive the client.
  quorvel::rt::Clock* clock = &quorvel::rt::steady_clock();
  // The name servers, from the "nameserver" lines; its "options" are not used.
  std::string resolv_conf = "/etc/resolv.conf";
  std::chrono::milliseconds lookup_limit{5000};
  // How long c-ares first waits for each server's answer (doubled on every round) and how
  // many rounds it asks: with two servers both are asked twice within the lookup limit.
  std::chrono::milliseconds attempt_timeout{1000};
  int attempts = 3;
  std::size_t cache_entries = 256;
};

class BuiltinDnsClient final : public DnsClient,
                               public std::enable_shared_from_this<BuiltinDnsClient> {
 public:
  // Never fails. The configuration is read at the first lookup; when c-ares cannot be set
  // up, that lookup answers DnsError::unavailable() and the next one tries again.
  static std::shared_ptr<BuiltinDnsClient> create(BuiltinDnsClientOptions options);
  ~BuiltinDnsClient() override;

  // Each lookup keeps the client alive while it runs. A lookup races its time limit:
  // await it on a serial executor (a strand). A lookup dropped before its answer leaves
  // the question to finish inside c-ares on its own.
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) override;
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) override;
  quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string host) override;
  void clear_cache() override;
  // Reads the configuration again and empties the cache; lookups still waiting on the
  // previous configuration end with DnsError::cancelled().
  void reset() override;

 private:
  explicit BuiltinDnsClient(BuiltinDnsClientOptions options);
  std::shared_ptr<AresChannel> channel();
  template <class Records, class Parse>
  quorvel::rt::Task<DnsResult<Records>> lookup(RecordKind kind, int type, std::string host,
                                               Parse parse);

  BuiltinDnsClientOptions options_;
  std::unique_ptr<AnswerCache> cache_;
  mutable std::mutex mutex_;
  std::shared_ptr<AresChannel> channel_;  // null until the first lookup and after a reset
};

}  // namespace tessel_network::dns
