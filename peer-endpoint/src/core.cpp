/*
 * Drives ngtcp2 for the connections of one endpoint over its UDP sockets. Receive tasks hand
 * datagram batches to on_batch, which finds each connection by its connection ID and feeds ngtcp2,
 * whose callbacks update the stream and connection state. write_locked turns queued stream bytes
 * into packets, sends them in batches and arms a timer, whose expiry leads back into ngtcp2 and
 * another write. Packets that open a new connection wait as incoming entries until they are
 * accepted or refused. The core's mutex guards all of this: the callbacks and the methods ending
 * in _locked expect it held.
 */
#include "core.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace quorvel::peer::detail {
namespace {

// Upper bound on the packets of one send call and of one write_locked run. It also sizes
// tx_buffer.
constexpr std::size_t max_batch_packets = 64;
// Undecided incoming connections beyond this many are dropped without an answer, which bounds the
// memory that unaccepted peers can take.
constexpr std::size_t max_pending_incoming = 256;
constexpr std::uint64_t refused_code = 0x2;  // CONNECTION_REFUSED
// QUIC carries a TLS alert as 0x100 plus the alert's number, so the missing application protocol
// alert, 120, arrives as code 376 (0x178).
constexpr std::uint64_t crypto_error_base = 0x100;
constexpr std::uint64_t no_application_protocol_alert = 120;

CidKey key_of(const std::uint8_t* data, std::size_t length) {
  return CidKey(reinterpret_cast<const char*>(data), length);
}
CidKey key_of(const ngtcp2_cid& cid) { return key_of(cid.data, cid.datalen); }

ConnectionState& state_of(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

std::shared_ptr<StreamState> find_stream(ConnectionState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// ngtcp2 callbacks. They run inside ngtcp2 calls made under the endpoint lock.

void random_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* context) {
  // The handle is the pointer fill_settings stored, so the type in this cast must match what is
  // stored there.
  static_cast<RandomSource*>(context->native_handle)->fill({dest, length});
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
  auto& c = state_of(user_data);
  c.core->random.fill({cid->data, length});
  cid->datalen = length;
  // The token is derived from the endpoint's secret and the ID, so it can be computed again from
  // the ID and need not be stored.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret.data(),
                                                   c.core->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // ngtcp2 will announce this ID to the peer. Without the entry, on_batch could not route packets
  // addressed to it to this connection.
  c.core->register_cid(c, *cid);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = state_of(user_data);
  auto key = key_of(*cid);
  // The ID goes from both places: the connection's own list, which finish_close_locked walks, and
  // the endpoint's routing map.
  std::erase(c.cids, key);
  c.core->unregister_cid(*cid);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = state_of(user_data);
  c.alpn = selected_alpn(c.tls);
  // No common protocol fails the handshake. The failure is recorded first because ngtcp2 only sees
  // a generic callback error, and handshake_error prefers the recorded one.
  if (c.alpn.empty()) {
    c.failure = EndpointError::protocol_mismatch();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A server's handshake is confirmed when it completes: the client's Finished has
  // arrived and its key has been checked. ngtcp2 reports confirmation to clients only.
  if (c.role == TlsRole::server) {
    c.confirmed = true;
    c.phase = Phase::established;
    c.changed.notify_all();
  }
  return 0;
}

// Client side only in practice: the server sets the same fields when its handshake completes.
// Connecting::handshake waits for confirmed, so this is what releases a dialling caller.
int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = state_of(user_data);
  c.confirmed = true;
  c.phase = Phase::established;
  c.changed.notify_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
  auto& c = state_of(user_data);
  auto stream = find_stream(c, stream_id);
  if (!stream || stream->recv_stopped) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }
  // No credit is returned here. The bytes keep using up the peer's window until the reader takes
  // them, so a slow reader slows the sender and the buffer stays bounded by the window.
  stream->received.insert(stream->received.end(), data, data + length);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->recv_fin = true;
  c.changed.notify_all();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto stream = find_stream(c, stream_id)) {
    // Offset plus length is the end of the acknowledged range: an offset of 4000 with 500 bytes
    // moves the mark to 4500, which frees that much of the send buffer.
    stream->on_acked(offset + length);
    c.changed.notify_all();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto& c = state_of(user_data);
  // Unidirectional streams get no state here, and fill_settings allows the peer none.
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto stream = std::make_shared<StreamState>(stream_id);
  c.streams.emplace(stream_id, stream);
  c.incoming_streams.push_back(stream);
  c.changed.notify_all();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t code,
                    void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto stream = find_stream(c, stream_id)) {
    stream->closed = true;
    // Closed before our side finished or reset: the peer stopped it.
    if (!stream->fin_queued && !stream->send_reset && !stream->send_stopped) stream->send_stopped = code;
    // Removes only the map's reference. A handle the application still holds shares the state, so
    // bytes that arrived before the close remain readable.
    c.streams.erase(stream_id);
  }
  // Replenish the peer's stream credit so it can keep opening streams.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
    // One closed stream makes room for one new one, so the limit bounds streams open at a time and
    // not streams over the connection's life. Streams we opened ourselves count against the peer's
    // limit and are left out.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }
  c.changed.notify_all();
  return 0;
}

int stream_reset_cb(ngtcp2_conn* conn, std::int64_t stream_id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto stream = find_stream(c, stream_id)) {
    // Every byte and the end arrived already: a reset after them (a peer answering our
    // STOP_SENDING after its FIN) must not take bytes the reader has yet to read.
    if (stream->recv_fin) return 0;
    stream->recv_reset = code;
    // Only the connection's window gets the discarded bytes back. The stream's own window no
    // longer matters, as the peer sends nothing more on it.
    ngtcp2_conn_extend_max_offset(conn, stream->received.size());
    stream->received.clear();
    c.changed.notify_all();
  }
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
  auto& c = state_of(user_data);
  // Clears the mark write_locked set when the stream ran out of window, so that a later write
  // offers its data again.
  if (auto stream = find_stream(c, stream_id)) stream->data_blocked = false;
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data).changed.notify_all();
  return 0;
}

// The roles differ only in how the first packets are handled: a client sends the opening Initial
// and may be asked to retry, a server derives its keys from the client's Initial. The remaining
// crypto work goes to ngtcp2's helpers, and the stream and ID events to the callbacks above.
ngtcp2_callbacks make_callbacks(TlsRole role) {
  ngtcp2_callbacks callbacks{};
  if (role == TlsRole::client) {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = random_cb;
  callbacks.get_new_connection_id = get_new_connection_id_cb;
  callbacks.remove_connection_id = remove_connection_id_cb;
  callbacks.handshake_completed = handshake_completed_cb;
  callbacks.handshake_confirmed = handshake_confirmed_cb;
  callbacks.recv_stream_data = recv_stream_data_cb;
  callbacks.acked_stream_data_offset = acked_stream_data_offset_cb;
  callbacks.stream_open = stream_open_cb;
  callbacks.stream_close = stream_close_cb;
  callbacks.stream_reset = stream_reset_cb;
  // No stream_stop_sending: ngtcp2 calls it when *we* stop reading, and shutting our
  // sending half there would reset what the peer has yet to read (a last answer and its
  // end). A peer's STOP_SENDING ngtcp2 answers by itself; writes then see the stream shut.
  callbacks.extend_max_stream_data = extend_max_stream_data_cb;
  callbacks.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  return callbacks;
}

// Lets the crypto helpers get from a TLS session to its ngtcp2 connection. It reads conn at the
// time of the call, so the reference may be set up before conn exists.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn;
}

// The handshake's view of the peer's key: the client insists on the key it dialled,
// the server records whichever key the peer proves it holds.
bool check_peer_key(void* owner, const PublicKey& key) {
  auto& c = *static_cast<ConnectionState*>(owner);
  // A mismatch records its own failure before rejecting, so the caller learns that the key was
  // wrong and not merely that the handshake failed. With no expected key, as on a server, the
  // proven key is accepted and recorded.
  if (c.expected_key && *c.expected_key != key) {
    c.failure = EndpointError::peer_key_mismatch();
    return false;
  }
  c.remote_key = key;
  return true;
}

ConnectionClose close_from(const ngtcp2_connection_close_error& error, ConnectionClose::Origin origin) {
  // Transport is the starting kind, and the two tests below replace it for application closes and
  // idle timeouts. A reason is optional and may be absent.
  ConnectionClose close{origin, ConnectionClose::Kind::transport, error.error_code, {}};
  if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    close.kind = ConnectionClose::Kind::application;
  } else if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE) {
    close.kind = ConnectionClose::Kind::idle_timeout;
  }
  if (error.reason && error.reasonlen) {
    close.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
  }
  return close;
}

}  // namespace

// ---- StreamState ----

void StreamState::append(std::span<const std::uint8_t> data) {
  constexpr std::size_t chunk_capacity = 64 * 1024;
  while (!data.empty()) {
    // A chunk is never filled past its reserved capacity, so its vector never reallocates. ngtcp2
    // keeps pointers into these bytes for retransmission until they are acknowledged, and a
    // reallocation would leave them dangling.
    if (chunks.empty() || chunks.back().bytes.size() == chunks.back().bytes.capacity()) {
      // The chunk's offset is its place in the whole stream. With a capacity of 65536, 100000
      // bytes on a new stream make one chunk at 0 and a second at 65536 holding 34464.
      Chunk chunk{queued, {}};
      chunk.bytes.reserve(chunk_capacity);
      chunks.push_back(std::move(chunk));
    }
    auto& bytes = chunks.back().bytes;
    std::size_t take = std::min(data.size(), bytes.capacity() - bytes.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    queued += take;
    data = data.subspan(take);
  }
}

// Describes the bytes after sent as up to max pieces, without copying them. all_unsent tells
// whether the pieces reach the end of the queue, which write_locked needs to know before it may
// add the FIN.
std::size_t StreamState::unsent_vectors(ngtcp2_vec* out, std::size_t max, bool& all_unsent) const {
  std::size_t count = 0;
  all_unsent = true;
  for (const auto& chunk : chunks) {
    std::uint64_t end = chunk.offset + chunk.bytes.size();
    if (end <= sent) continue;
    if (count == max) {
      all_unsent = false;
      break;
    }
    // Skips the part of a chunk that was already sent. For a chunk at 65536 holding 1000 bytes
    // with sent at 66000, the piece starts 464 bytes in and is 536 long.
    std::uint64_t skip = sent > chunk.offset ? sent - chunk.offset : 0;
    out[count].base = const_cast<std::uint8_t*>(chunk.bytes.data()) + skip;
    out[count].len = chunk.bytes.size() - skip;
    ++count;
  }
  return count;
}

void StreamState::on_acked(std::uint64_t end) {
  acked = std::max(acked, end);
  // Chunks leave from the front, and only when every byte is acknowledged and the chunk is full.
  // With 70000 bytes acknowledged, a full chunk covering 0 to 65536 goes and the next one stays.
  while (!chunks.empty() && chunks.front().offset + chunks.front().bytes.size() <= acked &&
         chunks.front().bytes.size() == chunks.front().bytes.capacity()) {
    chunks.pop_front();
  }
  // A partly filled last chunk stays: later writes still append to it.
}

// ---- ConnectionState ----

ConnectionState::ConnectionState(std::shared_ptr<EndpointCore> owner, TlsRole tls_role, std::size_t socket,
                                 SocketAddress local_address, SocketAddress remote_address)
    : core(std::move(owner)),
      role(tls_role),
      socket_index(socket),
      local(local_address.endpoint()),
      remote(remote_address.endpoint()),
      timer(core->executor) {
  // These fields hold the object's own address, so a ConnectionState must not be copied or moved
  // once constructed.
  conn_ref.ref.get_conn = get_conn_cb;
  conn_ref.ref.user_data = this;
  conn_ref.owner = this;
  conn_ref.check = check_peer_key;
}

ConnectionState::~ConnectionState() {
  // The ngtcp2 connection goes first, because it still refers to the TLS session as its native
  // handle.
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// The result points into local and remote, so it is valid only while this object lives and its
// addresses stay unchanged.
ngtcp2_path ConnectionState::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

ConnectionLease::~ConnectionLease() {
  if (!state) return;
  // A copy of the owner, declared before the lock, so that the mutex still exists when the lock is
  // released. The caller must not hold the mutex already.
  auto core = state->core;
  std::lock_guard lock(core->mutex);
  core->close_application_locked(*state, 0, "");
}

EndpointError handshake_error(const ConnectionState& c) {
  // The most specific cause wins: a failure recorded in a callback, then what the close itself
  // tells, then the general handshake error. Called under the endpoint lock.
  if (c.failure) return *c.failure;
  if (c.close) {
    if (c.close->kind == ConnectionClose::Kind::endpoint_closed) return EndpointError::endpoint_closed();
    if (c.close->kind == ConnectionClose::Kind::transport) {
      if (c.close->code == crypto_error_base + no_application_protocol_alert) {
        return EndpointError::protocol_mismatch();
      }
      // Only a refusal sent by the peer counts as refused. The same code in a close from our side
      // falls through to the general error.
      if (c.close->origin == ConnectionClose::Origin::peer && c.close->code == refused_code) {
        return EndpointError::connection_refused();
      }
    }
    if (c.close->kind == ConnectionClose::Kind::application && c.confirmed) {
      return EndpointError::connection_closed();
    }
  }
  return EndpointError::handshake_failed();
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
      random(builder.random_ ? *builder.random_ : system_random()),
      resolver(builder.resolver_ ? builder.resolver_ : unavailable_resolver()) {
  // Filled before any connection exists, because the reset tokens of all connection IDs are
  // derived from it.
  random.fill(reset_secret);
  // One buffer shared by all connections, so packets may be built in it only under the mutex and
  // must be sent or copied out before another connection writes.
  tx_buffer.resize(max_batch_packets * NGTCP2_MAX_UDP_PAYLOAD_SIZE);
}

EndpointCore::~EndpointCore() {
  for (auto& socket : sockets) socket->close();
}

ngtcp2_tstamp EndpointCore::now() const {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

void EndpointCore::start_receivers() {
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    auto self = shared_from_this();
    // The core and index are passed as arguments, which the coroutine's frame keeps. Captures
    // would belong to the temporary lambda and be gone after this statement. Each task holds the
    // core alive until its loop ends.
    tasks.emplace_back(
        executor,
        [](std::shared_ptr<EndpointCore> core, std::size_t index) -> rt::Task<> {
          // Cancellation ends the loop at its next turn instead of throwing from a wait.
          co_await asio::this_coro::throw_if_cancelled(false);
          auto cancellation = co_await asio::this_coro::cancellation_state;
          ReceiveBatch batch;
          UdpSocket& socket = *core->sockets[index];
          for (;;) {
            if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
            auto ec = co_await socket.receive(batch);
            if (ec) co_return;
            // The lock is taken only after the receive has finished, so a waiting socket never
            // blocks the connections.
            std::lock_guard lock(core->mutex);
            core->on_batch(index, batch);
          }
        }(self, i),
        "peer endpoint receive");
  }
}

void EndpointCore::on_batch(std::size_t socket_index, const ReceiveBatch& batch) {
  std::vector<std::shared_ptr<ConnectionState>> touched;
  for (const auto& datagram : batch.datagrams) {
    ngtcp2_version_cid vc{};
    // Short headers do not state the length of the connection ID, so it has to be given. The IDs
    // issued under create_client and accept_incoming use the same cid_length, or they would not be
    // found below.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data.data(), datagram.data.size(), cid_length);
    if (rv != 0) continue;
    auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
      // A copy of the shared pointer, because reading the datagram can close the connection and
      // erase the map entry that holds it.
      auto c = it->second;
      if (c->socket_index != socket_index) continue;
      read_datagram(*c, datagram.data);
      if (std::ranges::find(touched, c) == touched.end()) touched.push_back(c);
      continue;
    }
    auto pending = pending_incoming.find(key_of(vc.dcid, vc.dcidlen));
    if (pending != pending_incoming.end()) {
      // More packets for a connection nobody has decided on yet are kept for accept_incoming to
      // replay, up to eight. Later ones are dropped and left to the client's retransmission.
      if (pending->second->datagrams.size() < 8) {
        pending->second->datagrams.emplace_back(datagram.data.begin(), datagram.data.end());
      }
      continue;
    }
    if (closed || accept_queue.size() >= max_pending_incoming) continue;
    ngtcp2_pkt_hd header{};
    // Only a packet that can open a connection passes. Stray packets for connections already gone
    // end here.
    if (ngtcp2_accept(&header, datagram.data.data(), datagram.data.size()) != 0) continue;
    auto incoming = std::make_shared<IncomingState>();
    incoming->core = shared_from_this();
    incoming->socket_index = socket_index;
    incoming->remote = datagram.remote;
    incoming->key = key_of(header.dcid);
    incoming->datagrams.emplace_back(datagram.data.begin(), datagram.data.end());
    // Listed twice: by connection ID so that further packets find it, and in arrival order for the
    // accepting side.
    pending_incoming.emplace(incoming->key, incoming);
    accept_queue.push_back(incoming);
    accept_changed.notify_all();
  }
  // Written once per connection after the whole batch, so one packet can acknowledge many
  // datagrams.
  for (auto& c : touched) write_locked(*c);
}

void EndpointCore::read_datagram(ConnectionState& c, std::span<const std::uint8_t> data) {
  if (c.phase == Phase::closing) {
    // Answer anything the peer still sends with our close, as a closing endpoint must.
    return;
  }
  if (!c.is_open()) return;
  auto path = c.path();
  ngtcp2_pkt_info info{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &info, data.data(), data.size(), now());
  if (rv == 0) return;
  // The peer has closed: record its reason and send nothing more.
  if (rv == NGTCP2_ERR_DRAINING) {
    enter_draining_locked(c);
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    // ngtcp2 asks for the connection to be dropped silently, so no close packet is sent and the
    // closing wait is skipped.
    if (!c.close) c.close = ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::transport, 0, {}};
    finish_close_locked(c);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error error{};
    // Sends the TLS alert as the close code, so the peer can tell what went wrong, such as a
    // missing common protocol.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    close_locked(c, close_from(error, ConnectionClose::Origin::local), error);
  } else {
    fail_locked(c, rv);
  }
}

void EndpointCore::fail_locked(ConnectionState& c, int liberr) {
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  close_locked(c, close_from(error, ConnectionClose::Origin::local), error);
}

void EndpointCore::credit_locked(ConnectionState& c, std::int64_t stream_id, std::uint64_t bytes) {
  if (!c.is_open() || bytes == 0) return;
  // Consumed bytes count against two windows, the stream's and the connection's. Raising only one
  // would in time stall the sender on the other.
  ngtcp2_conn_extend_max_stream_offset(c.conn, stream_id, bytes);
  ngtcp2_conn_extend_max_offset(c.conn, bytes);
}

bool EndpointCore::send_locked(ConnectionState& c, std::span<const std::uint8_t> data, std::size_t segment) {
  auto report = sockets[c.socket_index]->try_send(SocketAddress(c.remote), data, segment);
  // Outcomes other than a full socket count as sent. A datagram that got lost here is recovered
  // like one lost on the network.
  if (report.outcome != SendOutcome::would_block) return true;
  // Keeps the part the socket did not take. Of ten 1200-byte packets with 3600 bytes reported as
  // taken, 8400 remain, still cut at 1200.
  c.tx_pending.assign(data.begin() + static_cast<std::ptrdiff_t>(report.bytes), data.end());
  c.tx_pending_segment = segment;
  // A weak reference: waiting for the socket does not keep a connection alive.
  blocked[c.socket_index].push_back(c.weak_from_this());
  start_writer_locked(c.socket_index);
  return false;
}

void EndpointCore::start_writer_locked(std::size_t socket_index) {
  // At most one writer task per socket. The flag changes only under the mutex, so a connection
  // that blocks either finds the writer running or starts a new one.
  if (writer_running[socket_index] || closed) return;
  writer_running[socket_index] = true;
  // Finished writers stay in the list until the endpoint closes; drop them now.
  std::erase_if(tasks, [](const rt::ScopedTask& t) { return t.finished(); });
  tasks.emplace_back(
      executor,
      [](std::shared_ptr<EndpointCore> core, std::size_t index) -> rt::Task<> {
        co_await asio::this_coro::throw_if_cancelled(false);
        auto cancellation = co_await asio::this_coro::cancellation_state;
        for (;;) {
          std::error_code ec;
          if (cancellation.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
          else ec = co_await core->sockets[index]->wait_writable();
          std::lock_guard lock(core->mutex);
          // The list is moved out before the loop because write_locked may block again and append
          // to it. What has been added by the end of the loop is served in the next round.
          auto waiting = std::move(core->blocked[index]);
          core->blocked[index].clear();
          if (ec || core->closed) {
            core->writer_running[index] = false;
            co_return;
          }
          for (auto& weak : waiting) {
            if (auto c = weak.lock()) core->write_locked(*c);
          }
          if (core->blocked[index].empty()) {
            core->writer_running[index] = false;
            co_return;
          }
        }
      }(shared_from_this(), socket_index),
      "peer endpoint writer");
}

// Sends what is due on this connection: first packets left over from a full socket, then new ones
// built from stream data, acknowledgements and other frames. It then arms the timer. Call it after
// any change that may give ngtcp2 something to send.
void EndpointCore::write_locked(ConnectionState& c) {
  if (!c.is_open() || !c.conn) return;
  if (!c.tx_pending.empty()) {
    // Moved to a local first, because send_locked assigns the remainder to tx_pending and must not
    // read from the buffer it overwrites. While packets are left over no new ones are built, which
    // keeps their order.
    auto pending = std::move(c.tx_pending);
    c.tx_pending.clear();
    if (!send_locked(c, pending, c.tx_pending_segment)) return;
  }

  ngtcp2_tstamp ts = now();
  std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  // The quantum is what the congestion controller allows in one burst. With 1200-byte packets,
  // 12000 gives 10 packets, 500 is raised to 1, and 120000 is cut from 100 to 64.
  std::size_t max_packets = std::clamp<std::size_t>(quantum / max_payload, 1, max_batch_packets);

  std::vector<StreamState*> sendable;
  for (auto& [id, stream] : c.streams) {
    if (stream->wants_send()) sendable.push_back(stream.get());
  }
  std::size_t next_stream = 0;
  std::size_t used = 0;
  std::size_t segment = 0;
  std::size_t count = 0;
  std::size_t total_packets = 0;
  // Sends the batch collected so far and empties it. An empty batch counts as sent. False means
  // that the socket is full and the rest was stored, so the caller must stop building packets.
  auto flush = [&]() -> bool {
    bool ok = used == 0 || send_locked(c, std::span(tx_buffer.data(), used), segment);
    used = 0;
    count = 0;
    return ok;
  };

  for (;;) {
    StreamState* stream = nullptr;
    while (next_stream < sendable.size() && !sendable[next_stream]->wants_send()) ++next_stream;
    if (next_stream < sendable.size()) stream = sendable[next_stream];

    ngtcp2_vec vectors[16];
    std::size_t vector_count = 0;
    std::int64_t stream_id = -1;
    // MORE lets ngtcp2 leave a packet open so that frames of several streams share it. Once no
    // stream has data left, the call with stream -1 completes the open packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      bool all = false;
      stream_id = stream->id;
      vector_count = stream->unsent_vectors(vectors, 16, all);
      // The end may be announced only if the pieces reach the end of the queue. With more chunks
      // than the 16 vectors hold, it waits for a later pass.
      if (stream->fin_queued && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_path_storage path_storage;
    ngtcp2_path_storage_zero(&path_storage);
    ngtcp2_pkt_info info{};
    auto n = ngtcp2_conn_writev_stream(c.conn, &path_storage.path, &info, tx_buffer.data() + used, max_payload,
                                       &accepted, flags, stream_id, vectors, vector_count, ts);
    if (stream && accepted >= 0) {
      // ngtcp2 may accept only part of what was offered. The next pass starts from the new sent
      // mark, and fin_sent is set only when the last byte went along with the flag.
      stream->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->queued) stream->fin_sent = true;
    }
    if (n < 0) {
      // The packet is still open in the buffer, so used must not move. The next call has to get
      // the same position and timestamp.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // The stream's window is used up. The mark has to make wants_send false, or the loop would
        // offer the same stream again without end.
        stream->data_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Shut without our reset: the peer asked us to stop (ngtcp2 answers STOP_SENDING itself).
        if (!stream->send_reset && !stream->send_stopped) stream->send_stopped = 0;
        stream->send_reset = true;
        c.changed.notify_all();
        continue;
      }
      // Packets that are already built go out before the close packet.
      flush();
      fail_locked(c, static_cast<int>(n));
      return;
    }
    // Nothing to send, or the congestion window or pacing allows no more now.
    if (n == 0) break;
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && size > segment) {
      // A longer packet cannot join a batch of shorter segments: send the batch first.
      std::vector<std::uint8_t> packet(tx_buffer.begin() + static_cast<std::ptrdiff_t>(used),
                                       tx_buffer.begin() + static_cast<std::ptrdiff_t>(used + size));
      // The packet was copied aside because it lies behind the batch in the same buffer and can
      // overlap the front. With 1000 bytes used and a new packet of 1200, source and target share
      // bytes 1000 to 1199.
      if (!flush()) return;
      std::memcpy(tx_buffer.data(), packet.data(), size);
    }
    if (count == 0) segment = size;
    used += size;
    ++count;
    ++total_packets;
    // One send call cuts its data into equal segments, and only the last may be shorter. After
    // packets of 1200, 1200 and 900 the batch therefore has to end.
    if (size < segment || count == max_batch_packets) {
      if (!flush()) return;
    }
    if (total_packets >= max_packets) break;
  }
  if (!flush()) return;
  // Tells ngtcp2 when this burst left, for its pacing. It comes before arm_timer so that the
  // expiry read there takes the pacing into account.
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm_timer(c);
}

void EndpointCore::arm_timer(ConnectionState& c) {
  // Every write asks again, and re-arming costs a cancelled wait and a kernel timer
  // update: a wait that ends no later than the new expiry stays. Ending early is
  // harmless, as on_expiry handles only what has expired and then asks again.
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  // With a wait armed for 50 ms, a new expiry of 80 ms changes nothing and one of 30 ms replaces
  // it. UINT64_MAX from ngtcp2 means that no timer is needed.
  if (expiry == UINT64_MAX || c.armed_expiry <= expiry) return;
  ngtcp2_tstamp ts = now();
  auto delay = std::chrono::nanoseconds(expiry > ts ? expiry - ts : 0);
  c.armed_expiry = expiry;
  c.timer.expires_after(delay);
  // A weak reference, so a pending timer does not keep the connection alive. Replacing the expiry
  // cancels this wait, which then arrives with an error and returns.
  c.timer.async_wait([weak = c.weak_from_this()](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto core = self->core;
    std::lock_guard lock(core->mutex);
    // Marks that no wait is pending. Without it arm_timer would take the finished wait for an
    // active one and not arm again.
    self->armed_expiry = UINT64_MAX;
    core->on_expiry(*self);
  });
}

void EndpointCore::on_expiry(ConnectionState& c) {
  if (c.phase == Phase::closing || c.phase == Phase::draining) {
    // In these two phases the timer measures only the final wait, so its end completes the close.
    finish_close_locked(c);
    return;
  }
  if (!c.is_open()) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now());
  // The idle timeout has passed, so the connection ends without a packet to the peer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    if (!c.close) c.close = ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::idle_timeout, 0, {}};
    finish_close_locked(c);
    return;
  }
  if (rv != 0) {
    fail_locked(c, rv);
    return;
  }
  // Handling an expiry only updates ngtcp2's state. The probes, retransmissions or paced packets
  // it made due are sent here, and the timer is armed again.
  write_locked(c);
}

void EndpointCore::close_application_locked(ConnectionState& c, std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error error{};
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_locked(c, ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::application, code,
                                  std::string(reason)},
               error);
}

void EndpointCore::close_locked(ConnectionState& c, ConnectionClose reason, const ngtcp2_connection_close_error& error) {
  // The first close wins: later calls change neither the recorded reason nor what the peer is
  // told.
  if (c.close || !c.is_open()) return;
  c.close = std::move(reason);
  c.changed.notify_all();
  if (!c.conn) {
    finish_close_locked(c);
    return;
  }
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  ngtcp2_path_storage path_storage;
  ngtcp2_path_storage_zero(&path_storage);
  ngtcp2_pkt_info info{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &path_storage.path, &info, packet.data(), packet.size(),
                                              &error, now());
  // Sent once, with no retry when the socket is full. A peer that misses it ends through its own
  // timeout.
  if (n > 0) sockets[c.socket_index]->try_send(SocketAddress(c.remote), std::span(packet.data(), static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
  // Without a packet, or when the whole endpoint is going away, there is no point in waiting for
  // late packets.
  if (n <= 0 || closed) {
    finish_close_locked(c);
    return;
  }
  c.phase = Phase::closing;
  c.armed_expiry = 0;  // the engine's wait is replaced: arm_timer leaves this one alone
  // The IDs stay registered for three probe timeouts, so with one of 100 ms late packets still
  // find this connection for 300 ms and are not taken for unknown ones.
  c.timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn)));
  c.timer.async_wait([weak = c.weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      auto core = self->core;
      std::lock_guard lock(core->mutex);
      core->on_expiry(*self);
    }
  });
}

void EndpointCore::enter_draining_locked(ConnectionState& c) {
  if (!c.close) {
    // The reason comes from the peer's close frame, unless a close was already recorded here.
    ngtcp2_connection_close_error error{};
    ngtcp2_conn_get_connection_close_error(c.conn, &error);
    c.close = close_from(error, ConnectionClose::Origin::peer);
  }
  c.phase = Phase::draining;
  c.changed.notify_all();
  c.armed_expiry = 0;  // the engine's wait is replaced: arm_timer leaves this one alone
  c.timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn)));
  c.timer.async_wait([weak = c.weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      auto core = self->core;
      std::lock_guard lock(core->mutex);
      core->on_expiry(*self);
    }
  });
}

void EndpointCore::finish_close_locked(ConnectionState& c) {
  // Can be reached from the timer, from errors and from the endpoint's shutdown, so a repeated
  // call must do nothing.
  if (c.phase == Phase::closed) return;
  c.phase = Phase::closed;
  c.timer.cancel();
  c.tx_pending.clear();
  auto keep = c.shared_from_this();  // erasing the map entries may drop the last owner
  // The map's references own the connection while it is active, and the connection in turn owns
  // the core. Erasing them breaks that cycle. conn itself stays until the destructor.
  for (const auto& cid : c.cids) by_cid.erase(cid);
  c.cids.clear();
  c.changed.notify_all();
}

void EndpointCore::register_cid(ConnectionState& c, const ngtcp2_cid& cid) {
  auto key = key_of(cid);
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

void EndpointCore::unregister_cid(const ngtcp2_cid& cid) { by_cid.erase(key_of(cid)); }

// Fills what both roles share. The caller adds the fields of its own role afterwards, such as the
// server's original_dcid and reset token.
void EndpointCore::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.initial_rtt).count());
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  // These two bound how far ngtcp2 may grow the receive windows by itself. The starting sizes are
  // set in the transport parameters below.
  settings.max_window = transport.max_connection_window_bytes;
  settings.max_stream_window = transport.max_stream_window_bytes;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.handshake_timeout).count());
  settings.rand_ctx.native_handle = &random;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport.stream_window_bytes;
  params.initial_max_stream_data_bidi_remote = transport.stream_window_bytes;
  // No unidirectional streams: both their count and their window are zero.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport.connection_window_bytes;
  params.initial_max_streams_bidi = transport.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(transport.idle_timeout).count());
}

bool EndpointCore::setup_tls(ConnectionState& c, std::vector<std::string> offered) {
  // The session refers to conn_ref inside the connection, so the connection has to outlive it. On
  // failure the caller drops the connection, and its destructor frees conn.
  auto session = create_tls_session({c.role, &credentials, std::move(offered), &c.conn_ref});
  if (!session) return false;
  c.tls = *session;
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(transport.keep_alive).count()));
  return true;
}

Result<std::shared_ptr<ConnectionState>> EndpointCore::create_client(const PublicKey& peer,
                                                                     const SocketAddress& address,
                                                                     std::string alpn) {
  if (closed) return std::unexpected(EndpointError::endpoint_closed());
  std::optional<std::size_t> socket;
  for (std::size_t i = 0; i < bound.size(); ++i) {
    // Picks a socket of the peer's address family. The loop does not stop at a match, so the last
    // one wins. The index is used for both bound and sockets, which must stay in step.
    if (bound[i].family() == address.family()) socket = i;
  }
  if (!socket) return std::unexpected(EndpointError::unsupported_address_family());
  auto c = std::make_shared<ConnectionState>(shared_from_this(), TlsRole::client, *socket, bound[*socket], address);
  c->expected_key = peer;
  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  random.fill({dcid.data, dcid.datalen});
  scid.datalen = cid_length;
  random.fill({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  auto callbacks = make_callbacks(TlsRole::client);
  auto path = c->path();
  if (ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                             nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return std::unexpected(EndpointError::connect_failed());
  }
  if (!setup_tls(*c, {std::move(alpn)})) return std::unexpected(EndpointError::connect_failed());
  // Registered only after everything that can fail, so a connection that could not be set up never
  // enters the map.
  register_cid(*c, scid);
  // Sends the first handshake packet and arms the timer that repeats it.
  write_locked(*c);
  return c;
}

Result<std::shared_ptr<ConnectionState>> EndpointCore::accept_incoming(IncomingState& incoming) {
  // An incoming connection is decided once. The endpoint's shutdown also sets this flag, so a late
  // accept fails here.
  if (incoming.decided) return std::unexpected(EndpointError::connection_closed());
  incoming.decided = true;
  pending_incoming.erase(incoming.key);
  if (closed) return std::unexpected(EndpointError::endpoint_closed());
  ngtcp2_pkt_hd header{};
  const auto& first = incoming.datagrams.front();
  if (ngtcp2_accept(&header, first.data(), first.size()) != 0) return std::unexpected(EndpointError::handshake_failed());
  auto c = std::make_shared<ConnectionState>(shared_from_this(), TlsRole::server, incoming.socket_index,
                                             bound[incoming.socket_index], incoming.remote);
  ngtcp2_cid scid{};
  scid.datalen = cid_length;
  random.fill({scid.data, scid.datalen});
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  // The client checks that the server returns the ID its first packet was addressed to, and breaks
  // off the handshake if it differs.
  params.original_dcid = header.dcid;
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                               reset_secret.size(), &scid);
  auto callbacks = make_callbacks(TlsRole::server);
  auto path = c->path();
  if (ngtcp2_conn_server_new(&c->conn, &header.scid, &scid, &path, header.version, &callbacks, &settings, &params,
                             nullptr, c.get()) != 0) {
    c->conn = nullptr;
    return std::unexpected(EndpointError::handshake_failed());
  }
  if (!setup_tls(*c, alpns)) return std::unexpected(EndpointError::handshake_failed());
  register_cid(*c, scid);
  // The client keeps using its first destination identifier until it hears from us.
  register_cid(*c, header.dcid);
  // Replays the stored datagrams in order of arrival, now that packets can be routed and the
  // callbacks are in place. If one of them fails the connection it is still returned, and the
  // handshake wait reports the error.
  for (const auto& datagram : incoming.datagrams) read_datagram(*c, datagram);
  incoming.datagrams.clear();
  write_locked(*c);
  return c;
}

void EndpointCore::refuse_incoming(IncomingState& incoming) {
  if (incoming.decided) return;
  incoming.decided = true;
  pending_incoming.erase(incoming.key);
  if (closed || incoming.datagrams.empty()) return;
  ngtcp2_pkt_hd header{};
  const auto& first = incoming.datagrams.front();
  if (ngtcp2_accept(&header, first.data(), first.size()) != 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet{};
  // Answers without creating a connection. The IDs are swapped: the client's source ID becomes the
  // destination. On the client the code turns into connection_refused in handshake_error.
  auto n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid,
                                                &header.dcid, refused_code, nullptr, 0);
  if (n > 0) {
    sockets[incoming.socket_index]->try_send(incoming.remote, std::span(packet.data(), static_cast<std::size_t>(n)),
                                             static_cast<std::size_t>(n));
  }
  incoming.datagrams.clear();
}

void EndpointCore::close_all_locked() {
  // Collected first, because closing erases entries of by_cid and would break a loop over it. A
  // connection appears there once per ID, hence the duplicate test.
  std::vector<std::shared_ptr<ConnectionState>> all;
  for (auto& [cid, c] : by_cid) {
    if (std::ranges::find(all, c) == all.end()) all.push_back(c);
  }
  for (auto& c : all) {
    static constexpr std::string_view reason = "endpoint closed";
    ngtcp2_connection_close_error error{};
    ngtcp2_connection_close_error_set_application_error(
        &error, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_locked(*c, ConnectionClose{ConnectionClose::Origin::local, ConnectionClose::Kind::endpoint_closed, 0,
                                     std::string(reason)},
                 error);
    // Skips the closing wait, as nothing will be left to receive late packets. If close_locked has
    // already finished the close, this does nothing.
    finish_close_locked(*c);
  }
  for (auto& incoming : accept_queue) {
    // Marked as decided so that an Incoming handle still held by the application neither accepts
    // nor refuses it later.
    incoming->decided = true;
    incoming->datagrams.clear();
  }
  accept_queue.clear();
  pending_incoming.clear();
  accept_changed.notify_all();
}

}  // namespace quorvel::peer::detail
