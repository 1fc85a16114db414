#pragma once
// TLS 1.3 over QUIC with Ed25519 raw public keys (RFC 7250) on both sides.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvel/peer/error.hpp"
#include "quorvel/peer/keys.hpp"

namespace quorvel::peer::detail {

// The endpoint's own key as GnuTLS credentials. One per endpoint.
class TlsCredentials {
 public:
  // `presented` is the public key put in the handshake; the secret key signs.
  static std::optional<TlsCredentials> create(const SecretKey& key, const PublicKey& presented);
  TlsCredentials(TlsCredentials&& other) noexcept
      : credentials_(std::exchange(other.credentials_, nullptr)) {}
  TlsCredentials& operator=(TlsCredentials&&) = delete;
  ~TlsCredentials();
  gnutls_certificate_credentials_t get() const { return credentials_; }

 private:
  explicit TlsCredentials(gnutls_certificate_credentials_t c) : credentials_(c) {}
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

enum class TlsRole { server, client };

// Called from inside the handshake with the peer's key; false fails the handshake.
using PeerKeyCheck = bool (*)(void* owner, const PublicKey& key);

// The session's pointer: the QUIC glue reads `ref`, the key check the rest.
// `ref` must stay the first member (the glue sees only an ngtcp2_crypto_conn_ref*).
struct TlsConnRef {
  ngtcp2_crypto_conn_ref ref;
  void* owner;
  PeerKeyCheck check;
};

struct TlsSessionConfig {
  TlsRole role;
  const TlsCredentials* credentials;
  std::vector<std::string> alpns;
  TlsConnRef* conn_ref;  // must outlive the session
};

// A configured session, or nothing when GnuTLS refused the setup.
std::optional<gnutls_session_t> create_tls_session(const TlsSessionConfig& config);
// The agreed application protocol; empty when none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace quorvel::peer::detail
