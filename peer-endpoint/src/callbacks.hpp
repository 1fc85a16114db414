#pragma once
// The QUIC core's callbacks and the TLS session's view of its connection. They run inside
// ngtcp2 and GnuTLS calls made under the endpoint lock.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quorvel/peer/keys.hpp"
#include "tls.hpp"

namespace quorvel::peer::detail {

ngtcp2_callbacks make_callbacks(TlsRole role);

// The TLS glue's way from its session back to the QUIC connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

// The handshake's view of the peer's key: the client insists on the key it dialled,
// the server records whichever key the peer proves it holds.
bool check_peer_key(void* owner, const PublicKey& key);

}  // namespace quorvel::peer::detail
