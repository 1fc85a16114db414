// Set-up: the endpoint's shared state, and new connections, dialled or accepted.

#include <sodium.h>

#include "callbacks.hpp"
#include "core.hpp"
#include "relay_transport.hpp"

namespace quorvel::peer::detail {
namespace {

// A client's first destination identifier, random and longer than the 8 bytes required.
constexpr std::size_t initial_dcid_length = 18;

// Where the stateless reset secret is derived from the endpoint's key.
constexpr std::uint64_t reset_key_id = 1;
// The context is exactly eight characters; the extra one holds the terminator. Changing it or the
// key id changes the reset secret, and peers would then ignore resets for connections of an
// earlier run.
constexpr char reset_key_context[crypto_kdf_CONTEXTBYTES + 1] = "qvreset0";
// The derivation takes the seed as a bare pointer and reads this many bytes from it.
static_assert(crypto_kdf_KEYBYTES == SecretKey::size);

}  // namespace

// ---- ConnectionState ----

ConnectionState::ConnectionState(std::shared_ptr<EndpointCore> owner, TlsRole tls_role,
                                 std::size_t socket, SocketAddress local_address,
                                 SocketAddress remote_address)
    : core(std::move(owner)),
      role(tls_role),
      socket_index(socket),
      local(local_address.endpoint()),
      first_remote(remote_address.endpoint()),
      executor(core->executor) {
  // setup_tls() gives the TLS session the address of `conn_ref`, which points back here, so this
  // object must not move while the session lives.
  conn_ref.ref.get_conn = get_conn_cb;
  conn_ref.ref.user_data = this;
  conn_ref.owner = this;
  conn_ref.check = check_peer_key;
}

// Either handle may be missing when set-up failed half-way. The failing paths of create_client()
// and accept_incoming() just drop the object and leave the freeing to this destructor.
ConnectionState::~ConnectionState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// ---- EndpointCore ----

EndpointCore::EndpointCore(const Builder& builder, asio::any_io_executor io, SecretKey secret,
                           TlsCredentials tls)
    : executor(std::move(io)),
      key(std::move(secret)),
      credentials(std::move(tls)),
      alpns(builder.alpns_),
      transport(builder.transport_),
      clock(builder.clock_ ? *builder.clock_ : rt::steady_clock()),
      random(builder.random_ ? *builder.random_ : rt::system_random()),
      resolver(builder.resolver_ ? builder.resolver_ : unavailable_resolver()) {
  // Stateless reset tokens come from the endpoint's key, so that after a restart with the
  // same key the host can still end the connections its previous run held.
  if (sodium_init() < 0 ||
      crypto_kdf_derive_from_key(reset_secret.data(), reset_secret.size(), reset_key_id,
                                 reset_key_context, key.seed().data()) != 0) {
    // With a random secret the endpoint still works, but its reset tokens are good for this run
    // only.
    random.fill(reset_secret);
  }
  // Retry tokens live for seconds: a secret of this run is enough.
  random.fill(retry_secret);
  tx_buffer.resize(max_batch_packets * max_udp_payload);
}

EndpointCore::~EndpointCore() {
  for (auto& socket : sockets) socket->close();
}

// The one source of time for ngtcp2 here, for connections and Retry tokens alike. ngtcp2 expects
// time that does not run backwards, so a clock given to the builder has to keep to that.
ngtcp2_tstamp EndpointCore::now() const {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

// The table shares ownership, so a connection lives on at least until its identifiers are erased.
// The order of calls matters: handshakes_under_way_locked() counts a connection under the first
// identifier registered.
void EndpointCore::register_cid(ConnectionState& c, const ngtcp2_cid& cid) {
  auto key = key_of(cid);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

// Removes the table entry only; the connection's own list keeps the key.
void EndpointCore::unregister_cid(const ngtcp2_cid& cid) {
  by_cid.erase(key_of(cid));
}

// Fills what both roles share. accept_incoming() adds the server's own parameters afterwards, so
// this has to run first, as it resets both structures to their defaults.
void EndpointCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                                 PathKind path_kind) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.initial_rtt).count());
  // CUBIC on direct paths, BBR v2 through a relay: congestion_control.cpp says why.
  settings.cc_algo = congestion_control_for(path_kind);
  settings.max_tx_udp_payload_size = max_udp_payload;
  settings.max_window = transport.max_connection_window_bytes;
  settings.max_stream_window = transport.max_stream_window_bytes;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.handshake_timeout).count());
  // ngtcp2 keeps this bare pointer for its callbacks, so the random source has to outlive the
  // connection.
  settings.rand_ctx.native_handle = &random;

  ngtcp2_transport_params_default(&params);
  // These limits bind the peer's sending. Both kinds of bidirectional stream get the same window,
  // whichever side opened them; unidirectional streams are ruled out by a count of zero.
  params.initial_max_stream_data_bidi_local = transport.stream_window_bytes;
  params.initial_max_stream_data_bidi_remote = transport.stream_window_bytes;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport.connection_window_bytes;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
}

// Needs `c.conn` to exist already, as the session is attached to it. On false the connection
// object stays with its owner, whose destructor frees it.
bool EndpointCore::setup_tls(ConnectionState& c, std::vector<std::string> offered) {
  auto session = create_tls_session({c.role, &credentials, std::move(offered), &c.conn_ref});
  if (!session) return false;
  c.tls = *session;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn,
      static_cast<ngtcp2_duration>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(transport.keep_alive).count()));
  return true;
}

// Builds the client's connection and sends its first packets before returning; the handshake
// itself goes on afterwards.
Result<std::shared_ptr<ConnectionState>> EndpointCore::create_client(const PublicKey& peer,
                                                                     const SocketAddress& address,
                                                                     std::string alpn) {
  if (closed) return std::unexpected(EndpointError::endpoint_closed());
  std::optional<std::size_t> socket;
  SocketAddress local;
  if (RelayTransport::is_stand_in(address)) {
    socket = relay_socket;
    local = relay_transport->local_address();
  } else {
    for (std::size_t i = 0; i < bound.size(); ++i) {
      // The search does not stop at a match, so among several sockets of one family the last one
      // is used.
      if (bound[i].family() == address.family()) socket = i;
    }
    if (!socket) return std::unexpected(EndpointError::unsupported_address_family());
    local = bound[*socket];
  }
  auto c = std::make_shared<ConnectionState>(shared_from_this(), TlsRole::client, *socket, local,
                                             address);
  c->expected_key = peer;
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  // This identifier only serves until the server names its own. Ours below has the fixed
  // `cid_length`, since short headers do not carry a length.
  dcid.datalen = initial_dcid_length;
  random.fill({dcid.data, dcid.datalen});
  scid.datalen = cid_length;
  random.fill({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, path_kind_of(*socket));
  auto callbacks = make_callbacks(TlsRole::client);
  PathView path(c->local, c->first_remote);
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                             &settings, &params, nullptr, c.get()) != 0) {
    // Keeps the destructor from deleting a connection that was never made.
    c->conn = nullptr;
    return std::unexpected(EndpointError::connect_failed());
  }
  if (!setup_tls(*c, {std::move(alpn)})) return std::unexpected(EndpointError::connect_failed());
  // Registered only after the last step that can fail, so a failed attempt leaves nothing in the
  // table.
  register_cid(*c, scid);
  start_timer_locked(*c);
  write_locked(*c);
  return c;
}

TransportAddress EndpointCore::transport_address(const ConnectionState& c) const {
  auto remote = c.current_remote();
  if (c.socket_index == relay_socket) {
    if (auto route = relay_transport->route_of(remote)) return RelayAddress{route->url};
  }
  return remote;
}

// Turns a waiting first packet into a server connection, then feeds it the datagrams kept so far.
Result<std::shared_ptr<ConnectionState>> EndpointCore::accept_incoming(IncomingState& incoming) {
  if (incoming.decided) return std::unexpected(EndpointError::connection_closed());
  // Set before anything can fail: an attempt is decided once, and a failed accept uses it up just
  // as a successful one does.
  incoming.decided = true;
  pending_incoming.erase(incoming.key);
  if (closed) return std::unexpected(EndpointError::endpoint_closed());
  ngtcp2_pkt_hd header{};
  const auto& first = incoming.datagrams.front();
  if (ngtcp2_accept(&header, first.data(), first.size()) != 0)
    return std::unexpected(EndpointError::handshake_failed());
  auto c = std::make_shared<ConnectionState>(
      shared_from_this(), TlsRole::server, incoming.socket_index, incoming.local, incoming.remote);
  ngtcp2_cid scid{};
  scid.datalen = cid_length;
  random.fill({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, path_kind_of(incoming.socket_index));
  if (incoming.original_dcid) {
    // Say the client first wrote to A and our Retry named B: its new packet is addressed to B, so
    // the original is A and the Retry's identifier is B. The client compares both with what it saw
    // and gives up if they differ.
    params.original_dcid = *incoming.original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = header.dcid;
  }
  params.stateless_reset_token_present = 1;
  // Must use the same secret and identifier as send_stateless_reset(), which computes the token
  // again once the connection is gone.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto callbacks = make_callbacks(TlsRole::server);
  PathView path(c->local, c->first_remote);
  if (ngtcp2_conn_server_new(&c->conn, &header.scid, &scid, &path.path, header.version, &callbacks,
                             &settings, &params, nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return std::unexpected(EndpointError::handshake_failed());
  }
  if (!setup_tls(*c, alpns)) return std::unexpected(EndpointError::handshake_failed());
  // Our own identifier goes first, which makes it the one the connection is counted under.
  register_cid(*c, scid);
  // The client keeps using its first destination identifier until it hears from us.
  register_cid(*c, header.dcid);
  start_timer_locked(*c);
  // Replayed in order of arrival, after registration and before any writing, so that the first
  // answer covers all of them. A failure in reading is not reported here: the caller gets the
  // connection all the same.
  for (const auto& bytes : incoming.datagrams) {
    ReceiveBatch::Datagram datagram;
    datagram.remote = incoming.remote;
    datagram.local = incoming.local;
    datagram.data = bytes;
    read_datagram(*c, datagram);
  }
  incoming.datagrams.clear();
  write_locked(*c);
  return c;
}

// Does nothing after an accept or an earlier refusal. The answer is built from the first packet
// alone, without any connection state.
void EndpointCore::refuse_incoming(IncomingState& incoming) {
  if (incoming.decided) return;
  incoming.decided = true;
  pending_incoming.erase(incoming.key);
  if (closed || incoming.datagrams.empty()) return;
  ngtcp2_pkt_hd header{};
  const auto& first = incoming.datagrams.front();
  if (ngtcp2_accept(&header, first.data(), first.size()) != 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  // The client's source identifier becomes the destination of the answer, and the other way round.
  auto n =
      ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version,
                                           &header.scid, &header.dcid, refused_code, nullptr, 0);
  if (n > 0) {
    // Leaves through the socket and from the local address the client wrote to, since it expects
    // the answer from there.
    sockets[incoming.socket_index]->try_send(
        incoming.remote, std::span(packet.data(), static_cast<std::size_t>(n)),
        static_cast<std::size_t>(n), sent_from(incoming.local));
  }
  incoming.datagrams.clear();
}

}  // namespace quorvel::peer::detail
