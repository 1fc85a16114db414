#pragma once
// The peer-to-peer QUIC endpoint: TLS 1.3 with Ed25519 raw public keys on both sides, so
// an endpoint is addressed by its public key and every connection proves the peer's key.
// Direct UDP paths, and paths through the relays of the relay map: the endpoint registers
// at each relay under its key and accepts connections through them as well.
//
// Endpoint is a shared handle: copies refer to the same endpoint, which lives until
// close() or until the last handle goes away (which closes it without waiting).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quorvel/peer/connection.hpp"
#include "quorvel/peer/error.hpp"
#include "quorvel/peer/keys.hpp"
#include "quorvel/peer/relay.hpp"
#include "quorvel/peer/resolver.hpp"
#include "quorvel/peer/socket_address.hpp"
#include "quorvel/rt/clock.hpp"
#include "quorvel/rt/random.hpp"

namespace quorvel::peer {

namespace detail {
struct EndpointCore;
}

// Transport settings. The defaults suit the host; tests and benchmarks may tune them.
struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 128;      // replenished as streams end
  std::uint64_t stream_window_bytes = 4 * 1024 * 1024;  // first credit per stream
  std::uint64_t max_stream_window_bytes = 16 * 1024 * 1024;
  std::uint64_t connection_window_bytes = 16 * 1024 * 1024;
  std::uint64_t max_connection_window_bytes = 64 * 1024 * 1024;
  std::size_t send_buffer_bytes = 4 * 1024 * 1024;  // queued but unacknowledged, per stream
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{5000};  // 0: none (an idle connection then times out)
  // The round trip assumed until one is measured: the first probe timeouts are three times
  // it. A LAN's figure would send the first flight again and again over a mobile link.
  std::chrono::microseconds initial_rtt{100000};
  std::chrono::milliseconds handshake_timeout{10000};
  // While at least this many handshakes are under way, a new client is first asked to
  // prove that it receives at its address (a QUIC Retry): a sender of spoofed or silent
  // first packets then holds no handshake.
  std::size_t retry_from_handshakes = 8;
  // How long a dial with direct addresses waits before it tries the relay as well.
  std::chrono::milliseconds relay_dial_delay{300};
  // How long a relay must go on saying that it does not know the peer of a connection
  // through it before that connection ends (a local transport close with code 0 and the
  // reason of relay_peer_absent). A peer that only registers again, after a relay restart
  // or a network change, is briefly unknown as well: this outlasts its longest pause
  // between attempts (10 s).
  std::chrono::milliseconds relay_peer_absence_grace{15000};
};

// Where the endpoint can be reached: its identifier, relay URLs (in ascending order) and IP
// socket addresses, those a device most likely reaches first (the default route's
// interface's, then other working interfaces'), none twice.
struct EndpointAddress {
  EndpointId id;
  std::vector<std::string> relay_urls;
  std::vector<SocketAddress> direct_addresses;

  // The first relay URL, if any.
  std::optional<std::string> relay_url() const;
};

// A relay of the map as the endpoint sees it now.
struct RelayState {
  std::string url;
  bool connected;  // registered at the relay: peers reach the endpoint through it
  std::optional<EndpointError> last_error;  // what ended the last attempt, if any did
  // That failure's cause in a few words for people ("the relay is full"); empty where the
  // error says it all.
  std::string last_cause;
};

class Endpoint;

class Builder {
 public:
  // No relays, no resolver, no protocols, a random key and operating-system ports.
  static Builder empty();
  // The preset's relays (none) and no address lookup: contacts nothing by itself.
  Builder& default_preset();
  Builder& dns_resolver(std::shared_ptr<Resolver> resolver);
  Builder& secret_key(const SecretKey& key);
  // The protocols offered when dialling and the only ones accepted.
  Builder& alpns(std::vector<std::string> protocols);
  Builder& relay_mode(RelayMode mode);
  // The address of the socket of that address's family. Refused for a multicast address,
  // a scoped IPv6 address, or a second address of a family already given.
  Result<> bind_address(const SocketAddress& address);
  Builder& transport(const TransportConfig& config);
  // Seams for tests: timestamps for the QUIC core, and the random source.
  Builder& clock(rt::Clock& clock);
  Builder& random(rt::RandomSource& random);
  // Presents `key` in the handshake while signing with the secret key: a client that
  // claims a key it does not hold.
  Builder& present_foreign_key_ForTest(const PublicKey& key);
  // Making the network monitor's routing socket fails with `error`, so the monitor cannot
  // start and the bind fails.
  Builder& monitor_socket_failure_ForTest(std::error_code error);

  // Binds one socket per family (IPv4, and IPv6 where the machine has it). Without bind
  // addresses both get operating-system ports; a given address that cannot be bound fails.
  Result<Endpoint> bind(asio::any_io_executor executor) const;

 private:
  friend struct detail::EndpointCore;
  std::optional<SecretKey> key_;
  std::shared_ptr<Resolver> resolver_;
  std::vector<std::string> alpns_;
  RelayMode relay_mode_ = RelayMode::disabled();
  std::optional<SocketAddress> bind_v4_;
  std::optional<SocketAddress> bind_v6_;
  TransportConfig transport_;
  rt::Clock* clock_ = nullptr;
  rt::RandomSource* random_ = nullptr;
  std::optional<PublicKey> presented_key_;
  std::optional<std::error_code> monitor_socket_failure_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return core_ != nullptr; }

  EndpointId id() const;
  const SecretKey& secret_key() const;
  // The bound sockets: the address each socket was bound to with its real port, IPv4 first.
  std::vector<SocketAddress> bound_sockets() const;
  // Binds each UDP socket afresh to its address and port, as after a major network change;
  // connections carry on over the new sockets. The first failure is returned; a socket
  // that failed tries again by itself at its next use.
  Result<> rebind_sockets();
  // The identifier with the URLs of the relays it is registered at now and the local
  // interface addresses at the bound ports.
  EndpointAddress current_address() const;

  // The relay map of the preset, whatever the relay mode.
  RelayMap default_relay_map() const;
  RelayMap relay_map() const;
  // Adds or replaces the relay of that URL; returns the replaced one.
  std::optional<RelayConfig> insert_relay(RelayConfig relay);
  // Returns the removed relay; nothing when the endpoint had none of that URL. Its
  // connection closes at once, and so does every connection through it, without a word to
  // the peer (which learns of it at its own idle timeout): their close reads as a local
  // transport close with code 0 and the reason of relay_connection_lost, and a handshake
  // under way fails with relay_connection_lost. Incoming connections through it that were
  // not accepted yet are dropped (accepting one fails with connection_closed).
  std::optional<RelayConfig> remove_relay(const std::string& url);
  // Every relay of the map, in the map's order.
  std::vector<RelayState> relay_states() const;
  // Waits until the endpoint is registered at the relay of `url` (connected) or is not
  // (disconnected: at once for a URL the map does not have); false when `limit` passed
  // first, or at once when the relay is removed or replaced, or the endpoint closes,
  // meanwhile.
  rt::Task<bool> wait_relay(std::string url, RelayLink link, std::chrono::milliseconds limit);
  // How many relay dials wait now for the endpoint's registration at their relay.
  std::size_t dials_awaiting_registration_ForTest() const;
  std::shared_ptr<Resolver> resolver() const;

  // The next incoming connection; nothing once the endpoint is closed.
  rt::Task<std::optional<Incoming>> accept();
  // Dials `peer` at `address` and completes the handshake within `limit`; the peer must
  // prove it holds `peer`'s key.
  rt::Task<Result<Connection>> connect(const EndpointId& peer, const SocketAddress& address,
                                       std::string alpn, std::chrono::milliseconds limit);
  // Dials `peer` through the relay of `relay.url`, which must be in the relay map
  // (relay_not_configured otherwise): waits for the registration at the relay, then the
  // handshake, both within `limit`. A relay that refuses the endpoint (relay_unauthorized,
  // relay_certificate_rejected) fails the dial at once with that refusal; one that does
  // not register in time answers with what failed its last attempt, or
  // handshake_timed_out; one removed meanwhile, relay_connection_lost at once (endpoint_closed when
  // the endpoint closes); one replaced by a new entry is waited on as that entry; a peer the relay
  // does not know, relay_peer_absent as soon as the relay says so. The
  // caller runs on a serial executor (a strand), as for Connecting::handshake.
  // (g++ 12 may destroy a braced RelayAddress temporary in a co_await twice: name it.)
  rt::Task<Result<Connection>> connect(const EndpointId& peer, const RelayAddress& relay,
                                       std::string alpn, std::chrono::milliseconds limit);
  // Dials `address.id` at every address given: each direct address at once, and the
  // first relay URL that the relay map has after the transport's relay_dial_delay (or as
  // soon as every direct attempt failed; a direct address the kernel has no route to fails
  // at once). The first completed handshake wins; the other attempts are given up and
  // their connections closed. A relay that refuses the endpoint or says the peer is not
  // there (relay_peer_absent) ends the dial at once with that error, direct attempts
  // still running included. Relay URLs the map does not have are passed over
  // (relay_not_configured when nothing else is left to try).
  rt::Task<Result<Connection>> connect(const EndpointAddress& address, std::string alpn,
                                       std::chrono::milliseconds limit);

  // Closes every connection (application code 0, reason "endpoint closed"), stops
  // accepting and releases the sockets. Waiting ends when the sockets are closed and the
  // endpoint's tasks (its relay clients' included) have ended: the executor's context may
  // be destroyed as soon as it returns.
  rt::Task<> close();
  // The same, closing the connections with `code` and `reason` as their peers read them
  // (a connection closed before keeps its own close).
  rt::Task<> close(std::uint64_t code, std::string reason);
  bool is_closed() const;

 private:
  friend class Builder;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

}  // namespace quorvel::peer
