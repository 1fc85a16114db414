#pragma once
// What the resolver asks of the peer endpoint's own DNS client, its fallback.

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <expected>
#include "quorvel/rt/task.hpp"

namespace tessel_network::dns {

struct DnsError {
  std::string message;
  static DnsError timed_out() { return {"DNS lookup timed out."}; }
  static DnsError not_found() { return {"DNS name does not exist."}; }
  static DnsError server_failure() { return {"DNS server could not answer the lookup."}; }
  static DnsError bad_answer() { return {"DNS server sent a malformed answer."}; }
  static DnsError unreachable() { return {"No DNS server gave an answer."}; }
  static DnsError bad_name() { return {"DNS name is not valid."}; }
  static DnsError cancelled() { return {"DNS lookup was cancelled."}; }
  static DnsError failed() { return {"DNS lookup failed."}; }
  static DnsError unavailable() { return {"DNS client could not be set up."}; }
  // The answer of a resolver that was given no DNS client to fall back on.
  static DnsError no_client() { return {"No DNS client is configured."}; }
  bool operator==(const DnsError&) const = default;
};

// One TXT record: its character strings in order.
struct TxtRecord {
  std::vector<std::string> strings;
  bool operator==(const TxtRecord&) const = default;
};

template <class T>
using DnsResult = std::expected<T, DnsError>;

class DnsClient {
 public:
  virtual ~DnsClient() = default;
  virtual quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v4>>> lookup_ipv4(
      std::string host) = 0;
  virtual quorvel::rt::Task<DnsResult<std::vector<asio::ip::address_v6>>> lookup_ipv6(
      std::string host) = 0;
  virtual quorvel::rt::Task<DnsResult<std::vector<TxtRecord>>> lookup_txt(std::string host) = 0;
  virtual void clear_cache() = 0;
  virtual void reset() = 0;
};

}  // namespace tessel_network::dns
