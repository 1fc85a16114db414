#pragma once
// One registered client's datagrams on their way to others: its rate limit, the lookup of
// each destination, and the PeerGone answers it may hear. Pure over the registry and the
// time given, so routing is tested with stand-in participants and no sockets.

#include <cstdint>

#include "bounds.hpp"
#include "participant.hpp"
#include "quorvel/relay/frame.hpp"
#include "registry.hpp"

namespace quorvel::relay_server {

// What became of one SendDatagram.
enum class Routed {
  relayed,          // queued for its destination
  over_rate,        // dropped: the sender is past its rate
  queue_full,       // dropped: the destination's queue is full, or it is closing
  peer_gone,        // no client has the key: the sender was told so
  peer_gone_quiet,  // no client has the key, and the sender heard so for it lately
};

// Not thread-safe: the sender's connection owns it and calls it from its strand.
class Router {
 public:
  // `registry` outlives the router.
  Router(Registry& registry, std::uint64_t rate_bytes_per_second, TimePoint now);

  // Routes a datagram of the client registered as `source`, which is `sender`.
  Routed route(const relay::PublicKey& source, Participant& sender,
               const relay::AddressedDatagram& datagram, TimePoint now);

 private:
  Registry& registry_;
  TokenBucket bucket_;
  PeerGoneLimit peer_gone_;
};

}  // namespace quorvel::relay_server
