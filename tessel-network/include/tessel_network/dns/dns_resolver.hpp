#pragma once

#include <memory>

#include "tessel_network/dns/platform.hpp"

namespace tessel_network::dns {

// The resolver the peer endpoint is built with: the system's name resolution first,
// `fallback` (the endpoint's own DNS client) after it, sharing the process-wide slots.
inline platform::PlatformResolver dns_resolver(std::shared_ptr<DnsClient> fallback,
                                               platform::Environment environment) {
  return platform::PlatformResolver(std::move(fallback), platform::process_slots(),
                                    std::move(environment));
}

}  // namespace tessel_network::dns
