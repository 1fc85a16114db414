#pragma once
// c-ares' view of an answer turned into ours: addresses or TXT records, the time they may
// be kept, or the error that ends the lookup.

#include <chrono>
#include <vector>

#include <asio/ip/address.hpp>

#include "ares_channel.hpp"
#include "tessel_network/dns/dns_client.hpp"

namespace tessel_network::dns {

template <class T>
struct Answer {
  T records;
  // How long the answer may be served from the cache: the least TTL among its records.
  // Zero keeps it out of the cache.
  std::chrono::seconds lifetime{0};
};

// The one translation of c-ares' status codes.
DnsError error_from_status(int status);

DnsResult<Answer<std::vector<asio::ip::address_v4>>> ipv4_answer(const RawAnswer& raw);
DnsResult<Answer<std::vector<asio::ip::address_v6>>> ipv6_answer(const RawAnswer& raw);
DnsResult<Answer<std::vector<TxtRecord>>> txt_answer(const RawAnswer& raw);

}  // namespace tessel_network::dns
