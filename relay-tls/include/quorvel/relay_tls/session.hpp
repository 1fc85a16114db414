#pragma once
// A TLS 1.3 session of a relay connection on GnuTLS over memory buffers, either end: the
// owner feeds the bytes it read and writes the bytes the session produced, so GnuTLS never
// touches a socket (nor blocks a thread) and a session's failure stays with its own
// connection. Both ends derive the same channel binding, which a client's proof signs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "quorvel/relay/frame.hpp"

namespace quorvel::relay_tls {

// The relay's certificate and key, loaded once and shared read-only by every server session.
class ServerCredentials {
 public:
  static std::expected<std::shared_ptr<ServerCredentials>, std::string> load(
      const std::string& cert_file, const std::string& key_file);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

 private:
  friend class TlsSession;
  ServerCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// What a client checks the relay's certificate against: `host` (a DNS name, sent as the
// server name, or an IP literal, checked against the certificate's IP addresses only), and
// the CA certificates of `ca_file` (PEM), or the system trust store without one.
struct ClientTrust {
  enum class HostKind { dns_name, ip_address };
  std::string host;
  HostKind kind = HostKind::dns_name;
  std::optional<std::string> ca_file;
};

enum class ClientSetupError {
  ca_file_unreadable,  // the CA file names no readable PEM certificates
  failed,              // GnuTLS could not make the session or load the system store
};

// What a step of the session came to.
enum class TlsStatus {
  done,       // the step finished
  need_more,  // it needs more bytes from the peer
  closed,     // the peer closed the session cleanly
  failed,     // a TLS error (error() says which): the connection ends
};

class TlsSession {
 public:
  static std::expected<std::unique_ptr<TlsSession>, std::string> server(
      std::shared_ptr<ServerCredentials> credentials);
  static std::expected<std::unique_ptr<TlsSession>, ClientSetupError> client(ClientTrust trust);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);
  // Moves the bytes to be written to the socket into `out` (appending).
  void take_output(std::vector<std::uint8_t>& out);
  bool has_output() const { return !output_.empty(); }

  TlsStatus handshake();
  // Decrypts what has arrived into `plaintext` (appending): done when it took everything
  // there was, closed or failed otherwise.
  TlsStatus receive(std::vector<std::uint8_t>& plaintext);
  // Encrypts `plaintext` into the output.
  TlsStatus send(std::span<const std::uint8_t> plaintext);
  // Queues the close alert.
  void close();
  // The connection's channel binding; nothing before the handshake is done.
  std::optional<relay::ChannelBinding> channel_binding() const;
  // Whether a client's failed handshake failed on the peer's certificate (not trusted, or
  // not for the host).
  bool certificate_rejected() const { return certificate_rejected_; }
  // The last error's text, for the logs (never holds application data).
  const std::string& error() const { return error_; }

 private:
  TlsSession() = default;
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  // Points GnuTLS's transport at the buffers.
  void attach();
  TlsStatus fail(int code);

  std::shared_ptr<ServerCredentials> server_credentials_;
  gnutls_certificate_credentials_t client_credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::string host_;  // checked against the certificate; the session points at it
  std::vector<std::uint8_t> input_;
  std::size_t input_start_ = 0;
  std::vector<std::uint8_t> output_;
  bool certificate_rejected_ = false;
  std::string error_;
};

}  // namespace quorvel::relay_tls
