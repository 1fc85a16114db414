#pragma once
// The client side of a relay's TLS 1.3 session, on GnuTLS over memory buffers: the relay
// client feeds the bytes it read and writes the bytes the session produced, so GnuTLS
// never touches a socket (nor blocks a runtime thread). The relay's certificate is checked
// against the system trust store, or the CA file of the relay's entry, and its host name.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "quorvel/peer/error.hpp"
#include "quorvel/relay/frame.hpp"
#include "relay_url.hpp"

namespace quorvel::peer::detail {

enum class TlsStep {
  done,       // the step finished
  need_more,  // it needs more bytes from the relay
  closed,     // the relay closed the session cleanly
  failed,     // a TLS error (error() says which): the connection ends
};

class RelayTls {
 public:
  // relay_ca_file_unreadable when `ca_file` names no readable PEM certificates.
  static Result<std::unique_ptr<RelayTls>> create(const RelayTarget& target,
                                                  const std::optional<std::string>& ca_file);
  ~RelayTls();
  RelayTls(const RelayTls&) = delete;
  RelayTls& operator=(const RelayTls&) = delete;

  // Bytes read from the socket.
  void feed(std::span<const std::uint8_t> bytes);
  // Moves the bytes to be written to the socket into `out` (appending).
  void take_output(std::vector<std::uint8_t>& out);
  bool has_output() const { return !output_.empty(); }

  TlsStep handshake();
  // Decrypts what has arrived into `plaintext` (appending): done when it took everything
  // there was.
  TlsStep receive(std::vector<std::uint8_t>& plaintext);
  // Encrypts `plaintext` into the output.
  TlsStep send(std::span<const std::uint8_t> plaintext);
  // The session's channel binding, which the answer to the relay's challenge signs;
  // nothing before the handshake is done.
  std::optional<relay::ChannelBinding> channel_binding() const;
  // Whether the failed handshake failed on the relay's certificate (not trusted, or not
  // for the host).
  bool certificate_rejected() const { return certificate_rejected_; }
  // The last error's text, for the logs.
  const std::string& error() const { return error_; }

 private:
  RelayTls() = default;
  static ssize_t pull(gnutls_transport_ptr_t self, void* data, size_t size);
  static ssize_t push(gnutls_transport_ptr_t self, const void* data, size_t size);
  TlsStep fail(int code);

  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_session_t session_ = nullptr;
  std::string host_;  // checked against the certificate; the session points at it
  std::vector<std::uint8_t> input_;
  std::size_t input_start_ = 0;
  std::vector<std::uint8_t> output_;
  bool certificate_rejected_ = false;
  std::string error_;
};

}  // namespace quorvel::peer::detail
