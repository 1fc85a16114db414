#pragma once
// The endpoint's name resolver: the operating system's resolution first, then a
// fallback DNS client.

#include <memory>

#include "quorvel/peer/resolver.hpp"
#include "tessel_network/dns/dns_client.hpp"
#include "tessel_network/dns/platform.hpp"

namespace agentd::network {

// A fresh resolver for the endpoint from `tessel_network::dns::dns_resolver`. Without
// a fallback, lookups the system cannot answer fail (no DNS server is asked directly).
std::shared_ptr<quorvel::peer::Resolver> endpoint_resolver(
    tessel_network::dns::platform::Environment environment,
    std::shared_ptr<tessel_network::dns::DnsClient> fallback = nullptr);

}  // namespace agentd::network
