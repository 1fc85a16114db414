#pragma once
// Host-address lookups through the operating system's name resolution (getaddrinfo on
// the blocking pool), falling back to the endpoint's own DNS client when the system
// gives no usable answer within 2 seconds. TXT lookups always go to the fallback.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/thread_pool.hpp>

#include "quorvel/rt/clock.hpp"
#include "tessel_network/dns/dns_client.hpp"
#include "tessel_network/dns/lookup_slots.hpp"

namespace tessel_network::dns::platform {

inline constexpr std::size_t kSystemLookupSlots = 8;
inline constexpr std::chrono::seconds kSystemLookupLimit{2};
inline constexpr std::chrono::seconds kFallbackLimit{5};

// Blocking name resolution of a host that is not an IP literal: the addresses in the
// system's order, or nullopt when resolution failed. Runs on the blocking pool.
using SystemLookup =
    std::function<std::optional<std::vector<asio::ip::address>>(const std::string&)>;

// getaddrinfo with port 0.
std::optional<std::vector<asio::ip::address>> getaddrinfo_lookup(const std::string& host);

// What a resolver runs on: a pool given and the clock must outlive every lookup.
struct Environment {
  // Where the system lookups run; nullptr: lookup_threads(). A pool given (tests give
  // their own) needs at least as many threads as the slots have permits, and no other
  // work that a hanging lookup must not hold up.
  asio::thread_pool* lookup_pool;
  quorvel::rt::Clock* clock;
  SystemLookup system_lookup = getaddrinfo_lookup;
};

// The process-wide lookup slots, created with 8 permits on first use.
std::shared_ptr<LookupSlots> process_slots();

// The system lookups' own threads, one per permit of process_slots(), made on first use
// and never joined: a lookup that hangs in the system holds one of them, never a thread
// of the application's blocking pool (where the keyring's calls run), and an exit does
// not wait for it.
asio::thread_pool& lookup_threads();

// The system's addresses of `host`, both families, duplicates dropped, ports and zones
// dropped; nullopt when the system gave no usable answer within 2 seconds (waiting for
// a slot included). An IP literal is answered from itself. A resolution that is still
// running when the limit passes runs on and keeps its slot until it returns.
quorvel::rt::Task<std::optional<std::vector<asio::ip::address>>> os_addresses(
    std::string host, std::shared_ptr<LookupSlots> slots, Environment environment);

std::optional<asio::ip::address_v4> ipv4(const asio::ip::address& address);
std::optional<asio::ip::address_v6> ipv6(const asio::ip::address& address);

// Lookups race the system and the fallback against the clock: run them on a serial
// executor (a strand, as ScopedTask gives every task).
class PlatformResolver {
 public:
  PlatformResolver(std::shared_ptr<DnsClient> fallback, std::shared_ptr<LookupSlots> slots,
                   Environment environment);

  // "PlatformResolver { fallback: ..., slots: ... }"
  std::string debug_text() const;

  // Each lookup holds its own handles and may outlive the resolver.
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) const;
  quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) const;
  quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string host) const;
  void clear_cache() const;
  // Resets the fallback; the new resolver shares the fallback and the slots.
  PlatformResolver reset() const;

  const std::shared_ptr<DnsClient>& fallback() const { return fallback_; }
  const std::shared_ptr<LookupSlots>& slots() const { return slots_; }

 private:
  std::shared_ptr<DnsClient> fallback_;
  std::shared_ptr<LookupSlots> slots_;
  Environment environment_;
};

}  // namespace tessel_network::dns::platform
