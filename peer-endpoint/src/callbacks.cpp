#include "callbacks.hpp"

#include <algorithm>

#include "core.hpp"

namespace quorvel::peer::detail {
namespace {

ConnectionState& state_of(void* user_data) {
  return *static_cast<ConnectionState*>(user_data);
}

std::shared_ptr<StreamState> find_stream(ConnectionState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

void random_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx* context) {
  static_cast<rt::RandomSource*>(context->native_handle)->fill({dest, length});
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user_data) {
  auto& c = state_of(user_data);
  c.core->random.fill({cid->data, length});
  cid->datalen = length;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret.data(),
                                                   c.core->reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.core->register_cid(c, *cid);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = state_of(user_data);
  auto key = key_of(*cid);
  std::erase(c.cids, key);
  c.core->unregister_cid(*cid);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = state_of(user_data);
  c.alpn = selected_alpn(c.tls);
  if (c.alpn.empty()) {
    c.failure = EndpointError::protocol_mismatch();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A server's handshake is confirmed when it completes: the client's Finished has
  // arrived and its key has been checked. ngtcp2 reports confirmation to clients only.
  if (c.role == TlsRole::server) {
    c.confirmed = true;
    c.phase = Phase::established;
    c.wake_all();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  auto& c = state_of(user_data);
  c.confirmed = true;
  c.phase = Phase::established;
  c.wake_all();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id,
                        std::uint64_t, const std::uint8_t* data, std::size_t length,
                        void* user_data, void*) {
  auto& c = state_of(user_data);
  auto stream = find_stream(c, stream_id);
  if (!stream || stream->recv_stopped) {
    // Nobody will read these bytes: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn, length);
    return 0;
  }
  stream->received.append(std::span(data, length));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->recv_fin = true;
  c.delivered = true;
  stream->recv_changed.notify_all();
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                std::uint64_t length, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto stream = find_stream(c, stream_id)) {
    stream->on_acked(offset + length);
    stream->send_changed.notify_all();
  }
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
  auto& c = state_of(user_data);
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
    if (!stream->fin_queued && !stream->send_reset && !stream->send_stopped)
      stream->send_stopped = code;
    stream->wake_both();
    c.streams.erase(stream_id);
  }
  // Replenish the peer's stream credit so it can keep opening streams.
  if (ngtcp2_is_bidi_stream(stream_id) && !ngtcp2_conn_is_local_stream(conn, stream_id)) {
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
    ngtcp2_conn_extend_max_offset(conn, stream->received.size());
    stream->received.clear();
    stream->recv_changed.notify_all();
  }
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data,
                              void*) {
  auto& c = state_of(user_data);
  if (auto stream = find_stream(c, stream_id)) stream->data_blocked = false;
  return 0;
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  // The peer no longer knows the connection (it restarted): ngtcp2 drains it next.
  state_of(user_data).reset_by_peer = true;
  return 0;
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  state_of(user_data).changed.notify_all();
  return 0;
}

}  // namespace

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
  callbacks.recv_stateless_reset = recv_stateless_reset_cb;
  return callbacks;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn;
}

bool check_peer_key(void* owner, const PublicKey& key) {
  auto& c = *static_cast<ConnectionState*>(owner);
  if (c.expected_key && *c.expected_key != key) {
    c.failure = EndpointError::peer_key_mismatch();
    return false;
  }
  c.remote_key = key;
  return true;
}

}  // namespace quorvel::peer::detail
