#pragma once
// The relays as one more datagram socket of the endpoint. ngtcp2 sees a path like any
// other: each (relay, peer key) pair has a stand-in socket address in 100::/64, the
// discard-only prefix that no network routes, and the local side is one stand-in too.
// Packets sent to a stand-in go to its relay's client, addressed to the peer's key;
// datagrams a relay delivers arrive as if from the stand-in of their relay and sender.
//
// Thread-safe. Lock order: the endpoint's lock, then the client set's, then a client's;
// the stand-in table and the received queue have a lock of their own that is never held
// while another is taken.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvel/peer/connection.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer/relay.hpp"
#include "quorvel/peer/udp_socket.hpp"
#include "relay_client.hpp"

namespace quorvel::peer::detail {

// Where a stand-in leads: a peer's key through the relay of a URL.
struct RelayRoute {
  std::string url;
  PublicKey peer;
};

class RelayTransport final : public UdpSocket {
 public:
  struct Settings {
    SecretKey key;
    std::shared_ptr<Resolver> resolver;
    rt::Clock& clock;
    rt::RandomSource& random;
    // A relay cannot tell a peer that left it from one registering again (after a relay
    // restart or a network change): both are briefly unknown to it. So a peer counts as
    // gone only once the relay has said it does not know it for `peer_absence_grace`,
    // asked again at the end, with nothing heard from the peer through that relay and no
    // new registration of ours there in between.
    std::chrono::milliseconds peer_absence_grace = TransportConfig{}.relay_peer_absence_grace;
    // Called with the relay's URL and the peer that counts as gone, on a relay client's
    // strand without any lock of the transport's; it may call into the transport.
    std::function<void(const std::string& url, const PublicKey& peer)> on_peer_absent = nullptr;
  };
  RelayTransport(asio::any_io_executor executor, Settings settings);
  ~RelayTransport() override;

  static bool is_stand_in(const SocketAddress& address);

  // The socket's side. Sends never block: what a relay cannot take now is lost on the way,
  // as on a congested network.
  SocketAddress local_address() const override;
  rt::Task<std::error_code> receive(ReceiveBatch& batch) override;
  SendReport try_send(const SocketAddress& remote, std::span<const std::uint8_t> data,
                      std::size_t segment_size, const SendOptions& options) override;
  rt::Task<std::error_code> wait_writable() override;
  std::error_code rebind() override;
  // Stops every client; their tasks end soon after, which join_stopped() waits for.
  void close() override;
  // Completes once the task of every client stopped so far has ended (replaced, removed or
  // closed ones). Until then they may use the executor, the clock and the resolver.
  rt::Task<> join_stopped();

  // Connects to `relay`, replacing a client of the same URL whose entry differs (a new
  // access key or CA file takes effect with a new connection). The old connection closes
  // at once.
  void insert(const RelayConfig& relay);
  // Closes the relay's connection at once (the endpoint ends the connections through it);
  // its stand-ins stay, so that a relay inserted again gives each peer the same address.
  void remove(const std::string& url);
  // Has every client connect afresh at once (after a major network change).
  void reconnect();
  // The URLs whose relay the endpoint is registered at now, in ascending order.
  std::vector<std::string> connected_urls() const;
  // The relay's client, shared with whoever waits on it (a removed client is stopped all
  // the same); nothing for a URL not inserted.
  std::shared_ptr<RelayClient> client(const std::string& url) const;

  // The stand-in for `peer` through `url`; nothing when the table of stand-ins is full.
  std::optional<SocketAddress> stand_in(const std::string& url, const PublicKey& peer);
  // How often the relay of `url` said it does not know `peer`, and a wait until it says so
  // again (after `seen` times); the wait also ends when the transport closes or the wait
  // is cancelled.
  std::uint64_t gone_count(const std::string& url, const PublicKey& peer) const;
  rt::Task<> wait_gone(std::string url, PublicKey peer, std::uint64_t seen);
  // The relay a stand-in leads through, and the peer it leads to; nothing for any other
  // address.
  std::optional<RelayRoute> route_of(const SocketAddress& address) const;

  struct Routes;

 private:
  void keep_stopped_locked(std::shared_ptr<RelayClient> client);

  asio::any_io_executor executor_;
  Settings settings_;
  std::shared_ptr<Routes> routes_;
  mutable std::mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<RelayClient>> clients_;
  // Stopped clients whose tasks may not have ended yet: kept until they have.
  std::vector<std::shared_ptr<RelayClient>> stopped_;
  bool closed_ = false;
};

}  // namespace quorvel::peer::detail
