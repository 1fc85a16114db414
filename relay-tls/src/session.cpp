/*
 * Runs TLS 1.3 for either end of a connection without a socket: GnuTLS reads ciphertext from one
 * byte buffer and writes it to another through two callbacks. The owner calls feed(), then
 * handshake() until it is done, then receive() and send(), and after each step collects what was
 * queued with take_output(). Running out of input is reported as a status, so the owner can return
 * with more bytes. Failures leave their GnuTLS text in the session, and the two factories hand
 * back a session only when its whole setup succeeded.
 */
#include "quorvel/relay_tls/session.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::relay_tls {

namespace {

// Drops every protocol version from the defaults and adds back TLS 1.3 alone, so a peer that can
// speak only TLS 1.2 fails the handshake. Both ends use this string.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Pushes never block, so a send is retried only after an interrupted call; a few are plenty.
constexpr int kSendRetries = 8;

}  // namespace

std::expected<std::shared_ptr<ServerCredentials>, std::string> ServerCredentials::load(
    const std::string& cert_file, const std::string& key_file) {
  // The constructor is private, which rules out make_shared. Owning the object from the start lets
  // each early return below free whatever was already allocated.
  std::shared_ptr<ServerCredentials> out(new ServerCredentials());
  if (gnutls_certificate_allocate_credentials(&out->credentials_) < 0) {
    return std::unexpected(std::string("cannot allocate TLS credentials"));
  }
  const int loaded = gnutls_certificate_set_x509_key_file(out->credentials_, cert_file.c_str(),
                                                          key_file.c_str(), GNUTLS_X509_FMT_PEM);
  if (loaded < 0) {
    return std::unexpected(
        fmt::format("cannot load the certificate and key: {}", gnutls_strerror(loaded)));
  }
  const char* error_at = nullptr;
  if (gnutls_priority_init(&out->priority_, kPriority, &error_at) < 0) {
    return std::unexpected(std::string("cannot set the TLS priorities"));
  }
  return out;
}

ServerCredentials::~ServerCredentials() {
  // Either handle may still be null when load() gave up halfway.
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::unique_ptr<TlsSession>, std::string> TlsSession::server(
    std::shared_ptr<ServerCredentials> credentials) {
  std::unique_ptr<TlsSession> out(new TlsSession());
  out->server_credentials_ = std::move(credentials);
  // No session tickets: clients reconnect with a full handshake, and the relay keeps no
  // ticket keys.
  int rc = gnutls_init(&out->session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (rc < 0) {
    // Keeps the destructor from calling gnutls_deinit on a session that was never set up.
    out->session_ = nullptr;
    return std::unexpected(std::string(gnutls_strerror(rc)));
  }
  rc = gnutls_priority_set(out->session_, out->server_credentials_->priority_);
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  rc = gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE,
                              out->server_credentials_->credentials_);
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  // The server asks for no client certificate; a client proves itself above TLS, by signing the
  // channel binding.
  gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_IGNORE);
  out->attach();
  return out;
}

std::expected<std::unique_ptr<TlsSession>, ClientSetupError> TlsSession::client(ClientTrust trust) {
  std::unique_ptr<TlsSession> out(new TlsSession());
  // Stored before the session is configured, because GnuTLS is later given a pointer into this
  // string. It must not change while the session lives.
  out->host_ = std::move(trust.host);
  if (gnutls_certificate_allocate_credentials(&out->client_credentials_) < 0) {
    return std::unexpected(ClientSetupError::failed);
  }
  if (trust.ca_file) {
    // The call returns how many certificates it loaded, so zero, a file without any, is refused
    // along with the negative error codes.
    if (gnutls_certificate_set_x509_trust_file(out->client_credentials_, trust.ca_file->c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0) {
      return std::unexpected(ClientSetupError::ca_file_unreadable);
    }
  } else if (gnutls_certificate_set_x509_system_trust(out->client_credentials_) < 0) {
    return std::unexpected(ClientSetupError::failed);
  }
  if (gnutls_init(&out->session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0) {
    out->session_ = nullptr;
    return std::unexpected(ClientSetupError::failed);
  }
  const char* error_at = nullptr;
  if (gnutls_priority_set_direct(out->session_, kPriority, &error_at) < 0 ||
      gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->client_credentials_) < 0) {
    return std::unexpected(ClientSetupError::failed);
  }
  // Server names are DNS names only: an IP literal is checked against the certificate's
  // IP addresses but never sent as a name.
  if (trust.kind == ClientTrust::HostKind::dns_name) {
    gnutls_server_name_set(out->session_, GNUTLS_NAME_DNS, out->host_.data(), out->host_.size());
  }
  // Makes GnuTLS check the chain and the host inside the handshake, so a bad certificate surfaces
  // as an error code of gnutls_handshake, which handshake() turns into certificate_rejected_.
  gnutls_session_set_verify_cert(out->session_, out->host_.c_str(), 0);
  out->attach();
  return out;
}

void TlsSession::attach() {
  // The owner keeps its own time limits.
  gnutls_handshake_set_timeout(session_, 0);
  // GnuTLS keeps this raw address for its callbacks. It stays valid because the session lives on
  // the heap and can be neither copied nor moved.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, &TlsSession::pull);
  gnutls_transport_set_push_function(session_, &TlsSession::push);
}

TlsSession::~TlsSession() {
  // The session goes first, since it refers to the credentials. The shared server credentials are
  // released only after this body, when the members are destroyed.
  if (session_) gnutls_deinit(session_);
  if (client_credentials_) gnutls_certificate_free_credentials(client_credentials_);
}

ssize_t TlsSession::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* session = static_cast<TlsSession*>(self);
  const std::size_t available = session->input_.size() - session->input_start_;
  if (available == 0) {
    // Reports "nothing yet" instead of returning 0, which GnuTLS would take for the end of the
    // stream.
    gnutls_transport_set_errno(session->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(available, size);
  std::memcpy(data, session->input_.data() + session->input_start_, n);
  // Consumed bytes are skipped by moving the start, not erased. With 100 bytes fed and 5
  // requested, the start becomes 5 and 95 remain; once those are read too, the buffer is emptied
  // and the start returns to 0.
  session->input_start_ += n;
  if (session->input_start_ == session->input_.size()) {
    session->input_.clear();
    session->input_start_ = 0;
  }
  return static_cast<ssize_t>(n);
}

ssize_t TlsSession::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* session = static_cast<TlsSession*>(self);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  session->output_.insert(session->output_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

void TlsSession::feed(std::span<const std::uint8_t> bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void TlsSession::take_output(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

TlsStatus TlsSession::fail(int code) {
  error_ = gnutls_strerror(code);
  return TlsStatus::failed;
}

TlsStatus TlsSession::handshake() {
  const int rc = gnutls_handshake(session_);
  if (rc == GNUTLS_E_SUCCESS) return TlsStatus::done;
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return TlsStatus::need_more;
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) certificate_rejected_ = true;
  return fail(rc);
}

TlsStatus TlsSession::receive(std::vector<std::uint8_t>& plaintext) {
  std::uint8_t buffer[16384];
  while (true) {
    // Measured before the call so that the AGAIN branch can tell whether the call consumed input.
    // Say 300 bytes wait and a ticket takes 250: 50 is less than 300, so the loop goes on. When a
    // call finds nothing left, 0 is not less than 0 and the loop ends.
    const std::size_t unread = input_.size() - input_start_;
    const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
    if (n > 0) {
      plaintext.insert(plaintext.end(), buffer, buffer + n);
      continue;
    }
    // Since pull() never returns 0, this can only be the peer's close alert. Plaintext decrypted
    // earlier in the same call is already in the caller's vector and still counts.
    if (n == 0) return TlsStatus::closed;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // A post-handshake message (a session ticket, a key update) ends a call with AGAIN
      // while the records behind it wait in the input: go on while the call took bytes.
      if (input_.size() - input_start_ < unread || gnutls_record_check_pending(session_) > 0) {
        continue;
      }
      return TlsStatus::done;
    }
    return fail(static_cast<int>(n));
  }
}

TlsStatus TlsSession::send(std::span<const std::uint8_t> plaintext) {
  for (int retries = 0; !plaintext.empty();) {
    // One call may take only part of the data, at most one record. If a record holds 16384 bytes,
    // 40000 bytes go out as 16384, 16384 and 7232. Empty plaintext skips the loop and queues
    // nothing.
    const ssize_t n = gnutls_record_send(session_, plaintext.data(), plaintext.size());
    // The retry passes the same pointer and size, as GnuTLS requires. The count covers the whole
    // send, and the eighth interruption falls through to the failure below.
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && ++retries < kSendRetries) continue;
    if (n < 0) return fail(static_cast<int>(n));
    plaintext = plaintext.subspan(static_cast<std::size_t>(n));
  }
  return TlsStatus::done;
}

void TlsSession::close() {
  // Closes only the sending direction and does not wait for the peer's own alert. The alert lands
  // in the output buffer, so the owner must still take and write it.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
}

std::optional<relay::ChannelBinding> TlsSession::channel_binding() const {
  relay::ChannelBinding binding;
  // Exports keying material under a fixed label with no context, filling the whole binding. Both
  // ends hold the same session secrets and so get equal bytes; a negative result becomes an empty
  // answer.
  if (gnutls_prf_rfc5705(session_, relay::kChannelBindingLabel.size(),
                         relay::kChannelBindingLabel.data(), 0, nullptr, binding.size(),
                         reinterpret_cast<char*>(binding.data())) < 0) {
    return std::nullopt;
  }
  return binding;
}

}  // namespace quorvel::relay_tls
