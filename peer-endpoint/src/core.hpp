#pragma once
// The endpoint's shared state and the QUIC engine around ngtcp2. Everything here is
// guarded by EndpointCore::mutex: the receive loops, the timers and every public call
// take it for their own bookkeeping and release it before any wait. ngtcp2's callbacks
// run inside calls made under the lock.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "congestion_control.hpp"
#include "network_watch.hpp"
#include "quorvel/peer/connection.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer/udp_socket.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_list.hpp"
#include "stream_buffer.hpp"
#include "tls.hpp"

namespace quorvel::peer::detail {

// The length of the connection identifiers this endpoint issues.
inline constexpr std::size_t cid_length = 16;
using CidKey = std::string;

// Packets written and sent in one go (one GSO send where the kernel splits them).
inline constexpr std::size_t max_batch_packets = 64;
// The largest UDP payload the endpoint sends (ngtcp2's default): packets start at 1,200
// bytes and path-MTU probes of up to this size raise them where the path carries more.
// Every buffer handed to ngtcp2 must hold this much, or no probe is ever written.
inline constexpr std::size_t max_udp_payload = 1452;
// The transport error that refuses a connection before its handshake.
inline constexpr std::uint64_t refused_code = 0x2;  // CONNECTION_REFUSED

inline CidKey key_of(const std::uint8_t* data, std::size_t length) {
  return CidKey(reinterpret_cast<const char*>(data), length);
}
inline CidKey key_of(const ngtcp2_cid& cid) {
  return key_of(cid.data, cid.datalen);
}

// An ngtcp2 path between two socket addresses, holding copies that it points into.
struct PathView {
  PathView(const asio::ip::udp::endpoint& local_address,
           const asio::ip::udp::endpoint& remote_address);
  PathView(const PathView&) = delete;
  PathView& operator=(const PathView&) = delete;
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint remote;
  ngtcp2_path path{};
};

// The socket address an ngtcp2 address holds.
SocketAddress address_of(const ngtcp2_addr& address);
// Sends from `local`'s IP when it names one (an accepted connection answers from the address
// the peer reached it at), and from the kernel's choice when it is the unspecified address.
SendOptions sent_from(const SocketAddress& local);

enum class Phase { handshaking, established, closing, draining, closed };

struct EndpointCore;
class RelayTransport;
struct RelayRoute;

// The connection's one deadline and the task that sleeps until it on the endpoint's clock.
struct ConnectionTimer {
  // The expiry (ngtcp2 time) to wake at; UINT64_MAX for none. Under the endpoint lock.
  ngtcp2_tstamp deadline = UINT64_MAX;
  rt::Notify changed;
};

// What is left of one batch of packets, with its segment size and path.
struct PendingSend {
  std::vector<std::uint8_t> bytes;
  std::size_t segment = 0;
  SocketAddress local;
  SocketAddress remote;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(std::shared_ptr<EndpointCore> owner, TlsRole tls_role, std::size_t socket,
                  SocketAddress local_address, SocketAddress remote_address);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  bool is_open() const { return phase == Phase::handshaking || phase == Phase::established; }
  // Wakes the connection's waiters and every stream's: a change of the connection as a
  // whole (its handshake, its close) that each of them must see.
  void wake_all();
  // The peer's address on the path in use: where ngtcp2 sends now.
  SocketAddress current_remote() const;

  std::shared_ptr<EndpointCore> core;
  TlsRole role;
  std::size_t socket_index;
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint first_remote;  // the path the connection began on
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsConnRef conn_ref{};

  Phase phase = Phase::handshaking;
  bool confirmed = false;
  bool reset_by_peer = false;  // a stateless reset ended it
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> remote_key;
  std::string alpn;
  std::optional<ConnectionClose> close;
  std::optional<EndpointError> failure;

  std::vector<CidKey> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  rt::Notify changed;
  std::shared_ptr<ConnectionTimer> timer = std::make_shared<ConnectionTimer>();
  // Where the timer runs: the endpoint's executor until the connection is given its own.
  asio::any_io_executor executor;
  rt::ScopedTask timer_task;
  bool handling_due_expiry = false;  // arm_timer is handling an expiry already due
  bool write_scheduled = false;      // a write_soon_locked write is waiting for its turn
  bool delivered = false;            // the batch being read brought bytes for a reader

  // Sends the socket would not take yet, oldest first: ngtcp2 counts their packets as sent.
  std::deque<PendingSend> tx_pending;

  // The closing period: our CONNECTION_CLOSE as sent, answered again to what still arrives.
  std::vector<std::uint8_t> close_packet;
  SocketAddress close_remote;
  SocketAddress close_local;
  std::uint64_t packets_while_closing = 0;
};

// Keeps a connection open while the application holds it; the last one closes it.
struct ConnectionLease {
  explicit ConnectionLease(std::shared_ptr<ConnectionState> s) : state(std::move(s)) {}
  ~ConnectionLease();
  std::shared_ptr<ConnectionState> state;
};

struct IncomingState {
  std::shared_ptr<EndpointCore> core;
  std::size_t socket_index;
  SocketAddress remote;
  SocketAddress local;  // where the peer reached us
  CidKey key;
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool decided = false;
  // The client's first destination identifier, when a Retry has validated its address.
  std::optional<ngtcp2_cid> original_dcid;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(const Builder& builder, asio::any_io_executor executor, SecretKey key,
               TlsCredentials tls);
  ~EndpointCore();

  // Everything below is touched under `mutex` only.
  std::mutex mutex;
  asio::any_io_executor executor;
  SecretKey key;
  TlsCredentials credentials;
  std::vector<std::string> alpns;
  TransportConfig transport;
  rt::Clock& clock;
  rt::RandomSource& random;
  std::shared_ptr<Resolver> resolver;
  RelayMap relays;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> retry_secret{};

  // The UDP sockets, one per entry of `bound`, then the relay transport.
  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<SocketAddress> bound;
  RelayTransport* relay_transport = nullptr;  // owned by `sockets`
  std::size_t relay_socket = 0;
  std::vector<bool> writer_running;
  std::vector<std::vector<std::weak_ptr<ConnectionState>>> blocked;
  std::vector<rt::ScopedTask> tasks;

  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>> by_cid;
  std::unordered_map<CidKey, std::shared_ptr<IncomingState>> pending_incoming;
  std::deque<std::shared_ptr<IncomingState>> accept_queue;
  rt::Notify accept_changed;
  bool closed = false;
  std::size_t dials_awaiting_registration = 0;
  std::vector<std::uint8_t> tx_buffer;
  NetworkWatch network;

  // Binds each socket afresh to its address and port; the first failure. Takes the lock
  // only around its bookkeeping: the binds run outside it.
  Result<> rebind_all();

  ngtcp2_tstamp now() const;
  void start_receivers();

  // The receive, write and timer engine (engine.cpp), all under the lock.
  void on_batch(std::size_t socket_index, const ReceiveBatch& batch);
  void read_datagram(ConnectionState& c, const ReceiveBatch::Datagram& datagram);
  // Answers for packets of no connection we know (stateless.cpp).
  void send_version_negotiation(std::size_t socket_index, const ReceiveBatch::Datagram& datagram,
                                const ngtcp2_version_cid& header);
  void send_stateless_reset(std::size_t socket_index, const ReceiveBatch::Datagram& datagram,
                            const ngtcp2_version_cid& header);
  // Asks the sender of a first packet to prove its address (stateless.cpp).
  void send_retry(std::size_t socket_index, const ReceiveBatch::Datagram& datagram,
                  const ngtcp2_pkt_hd& header);
  // The client's first destination identifier that the Retry token of `header` carries;
  // nullopt for a token that is not ours, not for this address, or too old.
  std::optional<ngtcp2_cid> validated_retry(const ReceiveBatch::Datagram& datagram,
                                            const ngtcp2_pkt_hd& header);
  // Incoming connections not yet decided and accepted ones still in their handshake.
  std::size_t handshakes_under_way_locked() const;
  // Whether the datagram was a stateless reset of one of our connections to its sender.
  bool take_stateless_reset(std::size_t socket_index, const ReceiveBatch::Datagram& datagram,
                            const ngtcp2_version_cid& header);
  void write_locked(ConnectionState& c);
  // write_locked in a turn of its own on `where`, after what the current turn woke there: a
  // stream reader woken by the packets just read hands its bytes on before the ACK or credit
  // they call for is sent (on loopback a send runs the receiver's side too). Several asks
  // before that turn make one write.
  void write_soon_locked(ConnectionState& c, const asio::any_io_executor& where);
  // How a new deadline meets the wait under way.
  enum class DeadlineChange {
    earlier_only,  // it moves the wait only when it is earlier
    replace,       // it takes the wait's place, later or not
  };
  // Asks the connection's timer to wake at `expiry` (ngtcp2 time).
  void set_deadline_locked(ConnectionState& c, ngtcp2_tstamp expiry, DeadlineChange change);
  void arm_timer(ConnectionState& c);
  // Tells ngtcp2's pacer what the write just sent, for the time of the next packet.
  void pace_locked(ConnectionState& c, ngtcp2_tstamp ts);
  void start_timer_locked(ConnectionState& c);
  // Moves the connection's timer to `executor` (Connection::run_on).
  void run_on_locked(ConnectionState& c, asio::any_io_executor executor);
  void on_expiry(ConnectionState& c);
  bool send_locked(ConnectionState& c, const SocketAddress& local, const SocketAddress& remote,
                   std::span<const std::uint8_t> data, std::size_t segment);
  void start_writer_locked(std::size_t socket_index);
  void credit_locked(ConnectionState& c, std::int64_t stream_id, std::uint64_t bytes);

  // The close state machine (close.cpp): open -> closing or draining -> closed.
  void close_locked(ConnectionState& c, ConnectionClose reason,
                    const ngtcp2_connection_close_error& error);
  void close_application_locked(ConnectionState& c, std::uint64_t code, std::string_view reason);
  // What an ngtcp2 call's failure `liberr` means for the connection, in one place.
  void on_ngtcp2_error_locked(ConnectionState& c, int liberr);
  void enter_draining_locked(ConnectionState& c);
  void arm_close_timer_locked(ConnectionState& c);
  void finish_close_locked(ConnectionState& c);

  void register_cid(ConnectionState& c, const ngtcp2_cid& cid);
  void unregister_cid(const ngtcp2_cid& cid);

  // The transport address a connection's path runs over: a stand-in as its relay.
  TransportAddress transport_address(const ConnectionState& c) const;
  Result<std::shared_ptr<ConnectionState>> create_client(const PublicKey& peer,
                                                         const SocketAddress& address,
                                                         std::string alpn);
  Result<std::shared_ptr<ConnectionState>> accept_incoming(IncomingState& incoming);
  void refuse_incoming(IncomingState& incoming);
  // Closes every connection with `code` and `reason` as the peers read it.
  void close_all_locked(std::uint64_t code, std::string_view reason);
  // Ends at once, without a word to the peer (nothing reaches it any more), every
  // connection whose path runs through the relay of `url`, and drops the incoming ones
  // that came through it: the relay is no longer ours.
  void lose_relay_locked(const std::string& url);
  // The same for the connections through the relay of `url` to `peer`, which the relay
  // no longer knows (their close reads as relay_peer_absent).
  void lose_relay_peer_locked(const std::string& url, const PublicKey& peer);
  // Both: the routes for which `lost_route` holds are gone, and `error` says why.
  void lose_relayed_locked(std::function<bool(const RelayRoute&)> lost_route, EndpointError error);

  // Set-up (setup.cpp). Gives a new connection its TLS session; false when GnuTLS refused.
  bool setup_tls(ConnectionState& c, std::vector<std::string> offered);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                     PathKind path_kind);
  PathKind path_kind_of(std::size_t socket_index) const {
    return socket_index == relay_socket ? PathKind::relayed : PathKind::direct;
  }
};

// How a close frame reads as a ConnectionClose.
ConnectionClose close_from(const ngtcp2_connection_close_error& error,
                           ConnectionClose::Origin origin);
// The error a failed handshake reports.
EndpointError handshake_error(const ConnectionState& c);

}  // namespace quorvel::peer::detail
