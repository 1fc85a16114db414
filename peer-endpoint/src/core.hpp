#pragma once
// The endpoint's shared state and the QUIC engine around ngtcp2. Everything here is
// guarded by EndpointCore::mutex: the receive loops, the timers and every public call
// take it for their own bookkeeping and release it before any wait. ngtcp2's callbacks
// run inside calls made under the lock.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorvel/peer/connection.hpp"
#include "quorvel/peer/endpoint.hpp"
#include "quorvel/peer/udp_socket.hpp"
#include "quorvel/rt/runtime.hpp"
#include "quorvel/rt/wait_list.hpp"
#include "tls.hpp"

namespace quorvel::peer::detail {

inline constexpr std::size_t cid_length = 16;
using CidKey = std::string;

struct StreamState {
  explicit StreamState(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;

  // Receiving: bytes in order that the application has not read yet.
  std::deque<std::uint8_t> received;
  bool recv_fin = false;
  std::optional<std::uint64_t> recv_reset;
  bool recv_stopped = false;

  // Sending. The QUIC core keeps pointers into `chunks` until the bytes are acknowledged,
  // so a chunk never grows past the capacity it was created with.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Chunk> chunks;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_queued = false;
  bool fin_sent = false;
  bool data_blocked = false;
  std::optional<std::uint64_t> send_stopped;
  bool send_reset = false;
  bool closed = false;

  bool wants_send() const {
    return !send_reset && !send_stopped && !closed && !data_blocked &&
           (sent < queued || (fin_queued && !fin_sent));
  }
  void append(std::span<const std::uint8_t> data);
  std::size_t unsent_vectors(ngtcp2_vec* out, std::size_t max, bool& all_unsent) const;
  void on_acked(std::uint64_t end);
};

enum class Phase { handshaking, established, closing, draining, closed };

struct EndpointCore;

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(std::shared_ptr<EndpointCore> owner, TlsRole tls_role, std::size_t socket,
                  SocketAddress local_address, SocketAddress remote_address);
  ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  ngtcp2_path path();
  bool is_open() const { return phase == Phase::handshaking || phase == Phase::established; }

  std::shared_ptr<EndpointCore> core;
  TlsRole role;
  std::size_t socket_index;
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint remote;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  TlsConnRef conn_ref{};

  Phase phase = Phase::handshaking;
  bool confirmed = false;
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> remote_key;
  std::string alpn;
  std::optional<ConnectionClose> close;
  std::optional<EndpointError> failure;

  std::vector<CidKey> cids;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  rt::Notify changed;
  asio::steady_timer timer;
  // The expiry (ngtcp2 time) the timer waits for; UINT64_MAX when it waits for none.
  ngtcp2_tstamp armed_expiry = UINT64_MAX;

  std::vector<std::uint8_t> tx_pending;
  std::size_t tx_pending_segment = 0;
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
  CidKey key;
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool decided = false;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(const Builder& builder, asio::any_io_executor executor, SecretKey key, TlsCredentials tls);
  ~EndpointCore();

  // Everything below is touched under `mutex` only.
  std::mutex mutex;
  asio::any_io_executor executor;
  SecretKey key;
  TlsCredentials credentials;
  std::vector<std::string> alpns;
  TransportConfig transport;
  rt::Clock& clock;
  RandomSource& random;
  std::shared_ptr<Resolver> resolver;
  RelayMap relays;
  std::array<std::uint8_t, 32> reset_secret{};

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  std::vector<SocketAddress> bound;
  std::vector<bool> writer_running;
  std::vector<std::vector<std::weak_ptr<ConnectionState>>> blocked;
  std::vector<rt::ScopedTask> tasks;

  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>> by_cid;
  std::unordered_map<CidKey, std::shared_ptr<IncomingState>> pending_incoming;
  std::deque<std::shared_ptr<IncomingState>> accept_queue;
  rt::Notify accept_changed;
  bool closed = false;
  std::vector<std::uint8_t> tx_buffer;

  ngtcp2_tstamp now() const;
  void start_receivers();

  // Engine, all under the lock.
  void on_batch(std::size_t socket_index, const ReceiveBatch& batch);
  void read_datagram(ConnectionState& c, std::span<const std::uint8_t> data);
  void write_locked(ConnectionState& c);
  void arm_timer(ConnectionState& c);
  void on_expiry(ConnectionState& c);
  void close_locked(ConnectionState& c, ConnectionClose reason, const ngtcp2_connection_close_error& error);
  void close_application_locked(ConnectionState& c, std::uint64_t code, std::string_view reason);
  void fail_locked(ConnectionState& c, int liberr);
  void enter_draining_locked(ConnectionState& c);
  void finish_close_locked(ConnectionState& c);
  void register_cid(ConnectionState& c, const ngtcp2_cid& cid);
  void unregister_cid(const ngtcp2_cid& cid);
  bool send_locked(ConnectionState& c, std::span<const std::uint8_t> data, std::size_t segment);
  void start_writer_locked(std::size_t socket_index);
  void credit_locked(ConnectionState& c, std::int64_t stream_id, std::uint64_t bytes);

  Result<std::shared_ptr<ConnectionState>> create_client(const PublicKey& peer, const SocketAddress& address,
                                                         std::string alpn);
  Result<std::shared_ptr<ConnectionState>> accept_incoming(IncomingState& incoming);
  void refuse_incoming(IncomingState& incoming);
  void close_all_locked();

  // Builds the QUIC core of a new connection; false when ngtcp2 refused.
  bool setup_tls(ConnectionState& c, std::vector<std::string> offered);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params);
};

// The error a failed handshake reports.
EndpointError handshake_error(const ConnectionState& c);

}  // namespace quorvel::peer::detail
