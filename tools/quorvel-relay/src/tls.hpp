#pragma once
// TLS 1.3 server sessions on GnuTLS over memory buffers: the connection feeds the bytes it
// read and writes the bytes the session produced, so GnuTLS never touches a socket and a
// session's failure stays with its own connection.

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

namespace quorvel::relay_server {

// The relay's certificate and key, loaded once and shared read-only by every session.
class TlsCredentials {
 public:
  static std::expected<std::shared_ptr<TlsCredentials>, std::string> load(
      const std::string& cert_file, const std::string& key_file);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t get() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// What a step of the session came to.
enum class TlsStatus {
  done,       // the step finished
  need_more,  // it needs more bytes from the peer
  closed,     // the peer closed the session cleanly
  failed,     // a TLS error: the connection ends
};

class TlsSession {
 public:
  static std::expected<std::unique_ptr<TlsSession>, std::string> create(
      std::shared_ptr<TlsCredentials> credentials);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);
  // Moves the bytes to be written to the socket into `out` (appending).
  void take_output(std::vector<std::uint8_t>& out);
  bool has_output() const { return !output_.empty(); }

  TlsStatus handshake();
  // Decrypts what has arrived into `plaintext` (appending); done when it took everything
  // there was, closed or failed otherwise.
  TlsStatus receive(std::vector<std::uint8_t>& plaintext);
  // Encrypts `plaintext` into the output.
  TlsStatus send(std::span<const std::uint8_t> plaintext);
  // Queues the close alert.
  void close();
  // The connection's channel binding, which a client's proof signs; nothing before the
  // handshake is done.
  std::optional<relay::ChannelBinding> channel_binding() const;
  // The last error's text, for the logs (never holds application data).
  const std::string& error() const { return error_; }

 private:
  TlsSession() = default;
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  TlsStatus fail(int code);

  std::shared_ptr<TlsCredentials> credentials_;
  gnutls_session_t session_ = nullptr;
  std::vector<std::uint8_t> input_;
  std::size_t input_start_ = 0;
  std::vector<std::uint8_t> output_;
  std::string error_;
};

}  // namespace quorvel::relay_server
