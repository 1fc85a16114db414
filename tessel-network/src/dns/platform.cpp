/*
 * Resolves addresses through the operating system first, and asks a fallback DnsClient only when
 * the system fails or takes too long. The blocking system call runs on a thread pool under a
 * permit from LookupSlots, and its result returns to the waiting coroutine through a Handoff. The
 * permit stays with the call until it returns, so calls nobody waits for any more still count
 * against the slots. TXT lookups go straight to the fallback, and names under "invalid" are
 * refused before either is asked.
 */
#include "tessel_network/dns/platform.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "dns_name.hpp"
#include "handoff.hpp"
#include "quorvel/rt/timeout.hpp"
#include "quorvel/sys/address_info.hpp"

namespace tessel_network::dns::platform {
namespace {

using AddressList = std::vector<asio::ip::address>;

// Ports and zones dropped: only family and bytes count.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes());
  return address;
}

void append_unique(AddressList& list, const asio::ip::address& address) {
  // Address equality compares IPv6 zones too, so fe80::1%2 and fe80::1%3 would both be kept if
  // they were not reduced to fe80::1 first.
  const auto value = plain(address);
  // First-seen order is kept, so the system's own ordering survives: a, b, a gives a, b.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

quorvel::rt::Task<std::optional<AddressList>> resolve_with_slot(std::string host,
                                                                std::shared_ptr<LookupSlots> slots,
                                                                SystemLookup lookup,
                                                                asio::thread_pool* pool) {
  // Suspends while all slots are taken. os_addresses puts its time limit around this whole task,
  // so waiting for a slot uses up the same time as the call itself.
  auto permit = co_await slots->acquire();
  if (!permit) co_return std::nullopt;
  // Nothing when the resolution failed.
  auto outcome = std::make_shared<Handoff<std::optional<AddressList>>>();
  // The job owns the host and the permit: a lookup that gives up leaves it running,
  // and the permit comes back only when the system returns.
  asio::post(*pool, [outcome, host = std::move(host), permit = std::move(*permit),
                     lookup = std::move(lookup)]() mutable {
    std::optional<AddressList> addresses;
    asio::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      addresses = AddressList{plain(literal)};
    } else if (auto found = lookup(host)) {
      // Set even when the system returns an empty list, which must stay distinct from a failed
      // resolution: only the failure leads to the fallback.
      addresses.emplace();
      for (const auto& address : *found) append_unique(*addresses, address);
    }
    // Given back before the answer is delivered, so whoever resumes on the answer finds the slot
    // already returned.
    permit.release();
    outcome->deliver(std::move(addresses));
  });
  auto waiting = outcome->wait();
  auto answer = co_await std::move(waiting);
  // Empty here means the wait was cancelled; the inner optional is empty when the resolution
  // failed. Both reach the caller as nullopt.
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

// Names in the special-use domain "invalid" never exist (RFC 6761 section 6.4); asking a
// name server about one would only send the name off the machine.
bool in_invalid_domain(std::string_view host) {
  // "Host.INVALID." becomes "host.invalid" and matches. "notinvalid" does not, because the suffix
  // compared includes the dot.
  const std::string name = canonical_name(host);
  return name == "invalid" || name.ends_with(".invalid");
}

template <class T>
quorvel::rt::Task<DnsResult<T>> fallback_within_limit(quorvel::rt::Clock& clock,
                                                      quorvel::rt::Task<DnsResult<T>> lookup) {
  // The outer result is empty when the limit ran out; an error from the lookup itself passes
  // through unchanged. `clock` is held by reference and must outlive the task.
  auto answer = co_await quorvel::rt::with_timeout(clock, kFallbackLimit, std::move(lookup));
  if (!answer) co_return std::unexpected(DnsError::timed_out());
  co_return std::move(*answer);
}

}  // namespace

std::optional<AddressList> getaddrinfo_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  // Failure gives nullopt, while a success with no usable family gives an empty list. `results` is
  // freed only on the success path, where it was filled in.
  if (quorvel::sys::get_address_info(host.c_str(), "0", hints, &results) != 0) return std::nullopt;
  AddressList addresses;
  for (const addrinfo* entry = results; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type bytes;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      // sin_addr is already in network order, as bytes_type expects. The port is left behind here,
      // and the zone as well in the IPv6 branch.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      addresses.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(results);
  return addresses;
}

std::shared_ptr<LookupSlots> process_slots() {
  // One set shared by all callers, created on first use. It has as many slots as lookup_threads()
  // has threads, so when the two are used together a job with a permit does not queue behind stuck
  // ones.
  static const std::shared_ptr<LookupSlots> slots = LookupSlots::create(kSystemLookupSlots);
  return slots;
}

asio::thread_pool& lookup_threads() {
  // Never destroyed: destroying a pool joins its threads, one of which may be stuck.
  static auto* threads = new asio::thread_pool(kSystemLookupSlots);
  return *threads;
}

quorvel::rt::Task<std::optional<AddressList>> os_addresses(std::string host,
                                                           std::shared_ptr<LookupSlots> slots,
                                                           Environment environment) {
  // g++ 12 mishandles some temporaries inside co_await expressions: keep tasks in locals.
  auto resolution =
      resolve_with_slot(std::move(host), std::move(slots), std::move(environment.system_lookup),
                        environment.lookup_pool ? environment.lookup_pool : &lookup_threads());
  // Running out of time looks the same to the caller as a failed resolution. The system call may
  // still be running then, with its permit held.
  auto answer = co_await quorvel::rt::with_timeout(*environment.clock, kSystemLookupLimit,
                                                   std::move(resolution));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

std::optional<asio::ip::address_v4> ipv4(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  return std::nullopt;
}

std::optional<asio::ip::address_v6> ipv6(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6();
  return std::nullopt;
}

// The fallback and the slots are shared handles, while the clock and the pool in `environment` are
// plain pointers that must outlive every lookup started here.
PlatformResolver::PlatformResolver(std::shared_ptr<DnsClient> fallback,
                                   std::shared_ptr<LookupSlots> slots, Environment environment)
    : fallback_(std::move(fallback)),
      slots_(std::move(slots)),
      environment_(std::move(environment)) {}

std::string PlatformResolver::debug_text() const {
  // The slot count is a snapshot taken under the slots' lock and may have changed by the time the
  // text is read.
  return fmt::format(
      "PlatformResolver {{ fallback: DnsClient@{}, slots: LookupSlots {{ available: {} }} }}",
      static_cast<const void*>(fallback_.get()), slots_->available());
}

namespace {

template <class Address, class Filter, class Fallback>
quorvel::rt::Task<DnsResult<std::vector<Address>>> lookup_family(
    std::string host, std::shared_ptr<DnsClient> fallback, std::shared_ptr<LookupSlots> slots,
    Environment environment, Filter filter, Fallback ask_fallback) {
  if (in_invalid_domain(host)) co_return std::unexpected(DnsError::not_found());
  // Taken before `environment` is moved away on the next line; it refers to the clock itself, not
  // to the moved struct.
  auto& clock = *environment.clock;
  auto system = co_await os_addresses(host, std::move(slots), std::move(environment));
  if (system) {
    // Final even when it holds no address of this family.
    std::vector<Address> answer;
    for (const auto& address : *system) {
      if (auto match = filter(address)) answer.push_back(*match);
    }
    co_return answer;
  }
  // The fallback's limit starts only now, so a slow lookup can use up both limits, one after the
  // other.
  auto asked = ask_fallback(*fallback, std::move(host));
  co_return co_await fallback_within_limit(clock, std::move(asked));
}

}  // namespace

quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> PlatformResolver::lookup_ipv4(
    std::string host) const {
  // Members are passed by value into the coroutine, so the returned task does not refer back to
  // this resolver.
  return lookup_family<asio::ip::address_v4>(
      std::move(host), fallback_, slots_, environment_, ipv4,
      [](DnsClient& client, std::string name) { return client.lookup_ipv4(std::move(name)); });
}

quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> PlatformResolver::lookup_ipv6(
    std::string host) const {
  return lookup_family<asio::ip::address_v6>(
      std::move(host), fallback_, slots_, environment_, ipv6,
      [](DnsClient& client, std::string name) { return client.lookup_ipv6(std::move(name)); });
}

quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> PlatformResolver::lookup_txt(
    std::string host) const {
  // Copies: the lookup may outlive the resolver.
  auto fallback = fallback_;
  auto* clock = environment_.clock;
  // No captures on purpose: they would live in the lambda object, which is gone once this function
  // returns, while parameters are kept in the coroutine's own frame.
  auto lookup = [](std::shared_ptr<DnsClient> client, quorvel::rt::Clock* clock,
                   std::string name) -> quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> {
    if (in_invalid_domain(name)) co_return std::unexpected(DnsError::not_found());
    auto asked = client->lookup_txt(std::move(name));
    co_return co_await fallback_within_limit(*clock, std::move(asked));
  };
  return lookup(std::move(fallback), clock, std::move(host));
}

void PlatformResolver::clear_cache() const {
  // System answers are not stored here, so the fallback's cache is the only one to empty.
  fallback_->clear_cache();
}

PlatformResolver PlatformResolver::reset() const {
  // Resets the shared client in place, so this resolver is affected as well as the one returned.
  // The slots carry over, and system calls still running keep theirs.
  fallback_->reset();
  return PlatformResolver(fallback_, slots_, environment_);
}

}  // namespace tessel_network::dns::platform
