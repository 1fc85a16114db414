// Answers for packets that belong to no connection this endpoint knows.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "core.hpp"

namespace quorvel::peer::detail {
namespace {

// A stateless reset is one byte shorter than the packet it answers, so that two endpoints
// can never reset each other in a loop, and no longer than a short packet of ours.
constexpr std::size_t max_stateless_reset_bytes = 43;
constexpr std::size_t min_stateless_reset_bytes =
    NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// How long a client has to come back with the token of a Retry.
constexpr ngtcp2_duration retry_token_lifetime = 10 * NGTCP2_SECONDS;

}  // namespace

void EndpointCore::send_version_negotiation(std::size_t socket_index,
                                            const ReceiveBatch::Datagram& datagram,
                                            const ngtcp2_version_cid& header) {
  // ngtcp2 asks for this only for a full-size first datagram, so the answer is smaller.
  static constexpr std::array<std::uint32_t, 1> supported{NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  random.fill({&unused, 1});
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  auto n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, header.scid,
                                                header.scidlen, header.dcid, header.dcidlen,
                                                supported.data(), supported.size());
  if (n <= 0) return;
  auto size = static_cast<std::size_t>(n);
  sockets[socket_index]->try_send(datagram.remote, std::span(packet.data(), size), size,
                                  sent_from(datagram.local));
}

void EndpointCore::send_stateless_reset(std::size_t socket_index,
                                        const ReceiveBatch::Datagram& datagram,
                                        const ngtcp2_version_cid& header) {
  // Only a short-header packet names a connection that has ended; long headers belong to
  // handshakes, which the peer times out on its own.
  if (header.version != 0 || header.dcidlen != cid_length) return;
  if (datagram.data.size() <= min_stateless_reset_bytes) return;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, header.dcid, header.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(),
                                                   reset_secret.size(), &cid) != 0) {
    return;
  }
  std::size_t size = std::min(datagram.data.size() - 1, max_stateless_reset_bytes);
  std::array<std::uint8_t, max_stateless_reset_bytes> unpredictable{};
  random.fill(unpredictable);
  std::array<std::uint8_t, max_stateless_reset_bytes> packet{};
  // The unpredictable bytes begin with the first byte, which ngtcp2 marks as a short header.
  auto n = ngtcp2_pkt_write_stateless_reset(packet.data(), size, token.data(), unpredictable.data(),
                                            size - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  auto written = static_cast<std::size_t>(n);
  sockets[socket_index]->try_send(datagram.remote, std::span(packet.data(), written), written,
                                  sent_from(datagram.local));
}

void EndpointCore::send_retry(std::size_t socket_index, const ReceiveBatch::Datagram& datagram,
                              const ngtcp2_pkt_hd& header) {
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = cid_length;
  random.fill({retry_scid.data, retry_scid.datalen});
  const auto remote = datagram.remote.endpoint();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto token_length = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret.data(), retry_secret.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &header.dcid, now());
  if (token_length < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  auto n = ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &header.scid,
                                     &retry_scid, &header.dcid, token.data(),
                                     static_cast<std::size_t>(token_length));
  if (n <= 0) return;
  auto size = static_cast<std::size_t>(n);
  sockets[socket_index]->try_send(datagram.remote, std::span(packet.data(), size), size,
                                  sent_from(datagram.local));
}

std::optional<ngtcp2_cid> EndpointCore::validated_retry(const ReceiveBatch::Datagram& datagram,
                                                        const ngtcp2_pkt_hd& header) {
  const auto remote = datagram.remote.endpoint();
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len,
                                       retry_secret.data(), retry_secret.size(), header.version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                                       static_cast<ngtcp2_socklen>(remote.size()), &header.dcid,
                                       retry_token_lifetime, now()) != 0) {
    return std::nullopt;
  }
  return original;
}

std::size_t EndpointCore::handshakes_under_way_locked() const {
  std::size_t count = pending_incoming.size();
  for (const auto& [key, c] : by_cid) {
    // Each connection once, under its first identifier.
    if (c->role == TlsRole::server && c->phase == Phase::handshaking && !c->cids.empty() &&
        c->cids.front() == key) {
      ++count;
    }
  }
  return count;
}

bool EndpointCore::take_stateless_reset(std::size_t socket_index,
                                        const ReceiveBatch::Datagram& datagram,
                                        const ngtcp2_version_cid& header) {
  // A reset names no connection identifier of ours: its sender's address and the token at
  // its end tell which connection it ends, and ngtcp2 checks the token.
  if (header.version != 0 || datagram.data.size() < min_stateless_reset_bytes) return false;
  std::vector<std::shared_ptr<ConnectionState>> candidates;
  for (const auto& [cid, c] : by_cid) {
    if (c->socket_index != socket_index || !c->is_open() || !c->conn) continue;
    if (c->current_remote() != datagram.remote) continue;
    if (std::ranges::find(candidates, c) == candidates.end()) candidates.push_back(c);
  }
  for (auto& c : candidates) {
    read_datagram(*c, datagram);
    if (c->reset_by_peer) return true;
  }
  return false;
}

}  // namespace quorvel::peer::detail
