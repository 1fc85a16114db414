/*
 * Takes each datagram through the sender's rate limit, then the registry lookup, then either the
 * destination's queue or a PeerGone answer to the sender.
 */
#include "routing.hpp"

namespace quorvel::relay_server {

namespace {

// Keys a client may hear PeerGone for within one interval.
constexpr std::size_t kPeerGoneKeys = 4096;

}  // namespace

Router::Router(Registry& registry, std::uint64_t rate_bytes_per_second, TimePoint now)
    : registry_(registry),
      bucket_(rate_bytes_per_second, relay::kRateBurstBytes, now),
      peer_gone_(relay::kPeerGoneInterval, kPeerGoneKeys) {}

Routed Router::route(const relay::PublicKey& source, Participant& sender,
                     const relay::AddressedDatagram& datagram, TimePoint now) {
  // Checked before the lookup, so a datagram past the rate causes neither a registry search nor a
  // PeerGone.
  if (!bucket_.take(datagram.datagram.size(), now)) return Routed::over_rate;
  const auto destination = registry_.find(datagram.key);
  if (!destination) {
    // Asked only once the lookup has failed, so datagrams that find their destination do not touch
    // the PeerGone limit.
    if (!peer_gone_.allow(datagram.key, now)) return Routed::peer_gone_quiet;
    sender.deliver(relay::encode_peer_gone(datagram.key));
    return Routed::peer_gone;
  }
  return destination->deliver(relay::encode_recv_datagram(source, datagram.datagram))
             ? Routed::relayed
             : Routed::queue_full;
}

}  // namespace quorvel::relay_server
