/*
 * Builds the GnuTLS side of a QUIC connection whose two ends prove themselves with bare Ed25519
 * keys instead of X.509 certificates. TlsCredentials::create wraps the endpoint's key, and
 * create_tls_session gives those credentials to a new session along with the protocols and the
 * connection pointer. During the handshake GnuTLS calls verify_peer, which extracts the peer's key
 * through peer_key and leaves the decision to the callback behind that pointer.
 */
#include "tls.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <cstring>

namespace quorvel::peer::detail {
namespace {

// Starts from NORMAL, then empties versions, ciphers, groups, signatures and certificate types
// before adding the few allowed ones. The order matters: a removal placed after an addition would
// take it out again.
constexpr const char* priority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:"
    "+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

// DER SubjectPublicKeyInfo and PKCS#8 of an Ed25519 key: fixed prefixes, then the key bytes.
constexpr std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 16> pkcs8_prefix = {
    0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

struct SessionContext {
  void* owner;
  PeerKeyCheck check;
};

// Reads the peer's raw key. Any certificate that is not exactly an Ed25519 raw key fails.
std::optional<PublicKey> peer_key(gnutls_session_t session) {
  // The two directions negotiate their certificate types separately, so this asks about the
  // peer's. An X.509 certificate would not parse as the bare key imported below.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK)
    return std::nullopt;
  unsigned count = 0;
  // The list belongs to the session and is not freed here. A raw key has no chain, so a count
  // other than one is refused.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count != 1) return std::nullopt;
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_rawpk_raw(&pcert, &certs[0], GNUTLS_X509_FMT_DER, 0, 0) != 0)
    return std::nullopt;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{};
  // GnuTLS allocates `x`, which is freed below whether or not the key matches. The second
  // coordinate is passed as null because an Ed25519 key has only one. The size test keeps the
  // fixed-length copy within `x`.
  int rv = gnutls_pubkey_export_ecc_raw2(pcert.pubkey, &curve, &x, nullptr, 0);
  std::optional<PublicKey> key;
  if (rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == PublicKey::size) {
    PublicKey::Bytes bytes{};
    std::memcpy(bytes.data(), x.data, bytes.size());
    key = PublicKey(bytes);
  }
  if (x.data) gnutls_free(x.data);
  gnutls_pcert_deinit(&pcert);
  return key;
}

// A nonzero result makes GnuTLS abort the handshake. The conditions short-circuit, so the callback
// runs only with an extracted key and a connection pointer.
int verify_peer(gnutls_session_t session) {
  auto* conn_ref = static_cast<TlsConnRef*>(gnutls_session_get_ptr(session));
  auto key = peer_key(session);
  if (!key || !conn_ref || !conn_ref->check(conn_ref->owner, *key)) return -1;
  return 0;
}

}  // namespace

std::optional<TlsCredentials> TlsCredentials::create(const SecretKey& key,
                                                     const PublicKey& presented) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != 0) return std::nullopt;
  // Prefix and key are joined into one DER blob: 12 + 32 = 44 bytes here, and 16 + 32 = 48 for the
  // secret key below.
  std::array<std::uint8_t, spki_prefix.size() + PublicKey::size> spki{};
  std::memcpy(spki.data(), spki_prefix.data(), spki_prefix.size());
  std::memcpy(spki.data() + spki_prefix.size(), presented.bytes().data(), PublicKey::size);
  std::array<std::uint8_t, pkcs8_prefix.size() + SecretKey::size> pkcs8{};
  std::memcpy(pkcs8.data(), pkcs8_prefix.data(), pkcs8_prefix.size());
  std::memcpy(pkcs8.data() + pkcs8_prefix.size(), key.seed().data(), SecretKey::size);
  gnutls_datum_t spki_datum{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_datum{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  int rv = gnutls_certificate_set_rawpk_key_mem(credentials, &spki_datum, &key_datum,
                                                GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  // Wiped before `rv` is looked at, so success and failure both clear the stack copy of the
  // secret. A plain memset on an array about to die could be optimised away.
  gnutls_memset(pkcs8.data(), 0, pkcs8.size());
  if (rv < 0) {
    gnutls_certificate_free_credentials(credentials);
    return std::nullopt;
  }
  return TlsCredentials(credentials);
}

TlsCredentials::~TlsCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// The caller owns the returned session and ends it with gnutls_deinit. The session refers to the
// credentials without owning them, so they must outlive it.
std::optional<gnutls_session_t> create_tls_session(const TlsSessionConfig& config) {
  gnutls_session_t session = nullptr;
  // Raw keys have to be enabled at init or they are not negotiated. QUIC does not use the
  // EndOfEarlyData message, so it is turned off.
  unsigned flags = (config.role == TlsRole::server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                   GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session, flags) != 0) return std::nullopt;
  auto fail = [&]() -> std::optional<gnutls_session_t> {
    gnutls_deinit(session);
    return std::nullopt;
  };
  if (gnutls_priority_set_direct(session, priority, nullptr) != 0) return fail();
  int rv = config.role == TlsRole::server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                          : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) return fail();
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, config.credentials->get()) != 0)
    return fail();
  // A TLS client sends a certificate only when asked. Without this request the server would have
  // no client key to check.
  if (config.role == TlsRole::server)
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protocols;
  for (const auto& alpn : config.alpns) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())});
  }
  // Mandatory makes the handshake fail when the sides share no protocol, instead of going on
  // without one.
  if (gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                GNUTLS_ALPN_MANDATORY) != 0) {
    return fail();
  }
  gnutls_session_set_ptr(session, config.conn_ref);
  gnutls_session_set_verify_function(session, verify_peer);
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t protocol{};
  if (gnutls_alpn_get_selected_protocol(session, &protocol) != 0) return {};
  // GnuTLS returns a pointer into the session; the copy lets the name outlive it.
  return std::string(reinterpret_cast<const char*>(protocol.data), protocol.size);
}

}  // namespace quorvel::peer::detail
