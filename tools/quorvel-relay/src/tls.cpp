/*
 * Runs the server side of TLS over memory buffers instead of a socket. The caller passes received
 * ciphertext to feed(), calls handshake(), receive() or send(), and then writes out what
 * take_output() hands over. In between, GnuTLS reads input_ through pull() and fills output_
 * through push(), so no call here waits on the network. Credentials are loaded once and shared by
 * the sessions made from them.
 */
#include "tls.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quorvel::relay_server {

namespace {

// Removes every protocol version from the defaults and adds back TLS 1.3 alone, so a client that
// speaks only older versions fails the handshake.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

}  // namespace

std::expected<std::shared_ptr<TlsCredentials>, std::string> TlsCredentials::load(
    const std::string& cert_file, const std::string& key_file) {
  // Owned from the start, so each early return below frees what was allocated so far through the
  // destructor.
  std::shared_ptr<TlsCredentials> out(new TlsCredentials());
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

TlsCredentials::~TlsCredentials() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

std::expected<std::unique_ptr<TlsSession>, std::string> TlsSession::create(
    std::shared_ptr<TlsCredentials> credentials) {
  std::unique_ptr<TlsSession> out(new TlsSession());
  // GnuTLS stores only a pointer to the credentials, so the session holds a share of them for as
  // long as it lives.
  out->credentials_ = std::move(credentials);
  // No session tickets: clients reconnect with a full handshake, and the relay keeps no
  // ticket keys.
  int rc = gnutls_init(&out->session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  rc = gnutls_priority_set(out->session_, out->credentials_->priority());
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  rc = gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->credentials_->get());
  if (rc < 0) return std::unexpected(std::string(gnutls_strerror(rc)));
  // No certificate is asked of the client; it proves its key later, inside the session.
  gnutls_certificate_server_set_request(out->session_, GNUTLS_CERT_IGNORE);
  // The connection keeps its own time limit.
  gnutls_handshake_set_timeout(out->session_, 0);
  // The callbacks get this raw pointer back, so the TlsSession must stay at its address; the
  // unique_ptr may move, the object may not.
  gnutls_transport_set_ptr(out->session_, out.get());
  gnutls_transport_set_pull_function(out->session_, &TlsSession::pull);
  gnutls_transport_set_push_function(out->session_, &TlsSession::push);
  return out;
}

TlsSession::~TlsSession() {
  // Runs before the credentials_ member is released, so the session never outlives what it points
  // to.
  if (session_) gnutls_deinit(session_);
}

ssize_t TlsSession::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* session = static_cast<TlsSession*>(self);
  const std::size_t available = session->input_.size() - session->input_start_;
  if (available == 0) {
    // Tells GnuTLS to come back later, which surfaces as GNUTLS_E_AGAIN. Returning 0 instead would
    // mean the peer had closed the transport.
    gnutls_transport_set_errno(session->session_, EAGAIN);
    return -1;
  }
  const std::size_t n = std::min(available, size);
  std::memcpy(data, session->input_.data() + session->input_start_, n);
  // Advances an offset rather than shifting the rest down. With 10 bytes buffered and 5 asked for,
  // the first call leaves the offset at 5 and the second drains the buffer and resets both; feed()
  // may append in between.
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
  // Takes all the bytes each time, so GnuTLS sees neither a partial write nor a full transport.
  // The buffer grows until take_output() empties it.
  session->output_.insert(session->output_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

void TlsSession::feed(std::span<const std::uint8_t> bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void TlsSession::take_output(std::vector<std::uint8_t>& out) {
  // Appends, so whatever the caller already has in `out` stays in front.
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

TlsStatus TlsSession::fail(int code) {
  error_ = gnutls_strerror(code);
  return TlsStatus::failed;
}

// On need_more, call again after the next feed(). Send take_output() after each call, whatever the
// status, since the handshake's replies wait there.
TlsStatus TlsSession::handshake() {
  const int rc = gnutls_handshake(session_);
  if (rc == GNUTLS_E_SUCCESS) return TlsStatus::done;
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return TlsStatus::need_more;
  return fail(rc);
}

TlsStatus TlsSession::receive(std::vector<std::uint8_t>& plaintext) {
  // A TLS record carries at most 16384 bytes of plaintext, so one read can take a whole record.
  std::uint8_t buffer[16384];
  while (true) {
    const ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
    if (n > 0) {
      plaintext.insert(plaintext.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) return TlsStatus::closed;
    // Here done means the input so far is used up, not that the stream has ended; a partial record
    // waits for more bytes. Plaintext from earlier passes stays appended even when the call ends
    // in closed or failed.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return TlsStatus::done;
    return fail(static_cast<int>(n));
  }
}

TlsStatus TlsSession::send(std::span<const std::uint8_t> plaintext) {
  // Push never blocks, so a retry can only follow an interrupted call; a few are plenty.
  for (int retries = 0; !plaintext.empty();) {
    const ssize_t n = gnutls_record_send(session_, plaintext.data(), plaintext.size());
    // The count covers the whole call and is not reset by progress: seven such results are
    // retried, the eighth fails.
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && ++retries < 8) continue;
    if (n < 0) return fail(static_cast<int>(n));
    // One call sends at most one record. With records of 16384 bytes, 40000 bytes go out as 16384,
    // 16384 and 7232.
    plaintext = plaintext.subspan(static_cast<std::size_t>(n));
  }
  return TlsStatus::done;
}

// Exports a value from the session's own secrets, so it needs a finished handshake. Both ends of
// one session derive the same bytes and another session gives different ones, which ties a
// signature over them to this connection.
std::optional<relay::ChannelBinding> TlsSession::channel_binding() const {
  relay::ChannelBinding binding;
  if (gnutls_prf_rfc5705(session_, relay::kChannelBindingLabel.size(),
                         relay::kChannelBindingLabel.data(), 0, nullptr, binding.size(),
                         reinterpret_cast<char*>(binding.data())) < 0) {
    return std::nullopt;
  }
  return binding;
}

void TlsSession::close() {
  // Queues the closing alert without waiting for the peer's, so take_output() is needed once more
  // afterwards to send it.
  gnutls_bye(session_, GNUTLS_SHUT_WR);
}

}  // namespace quorvel::relay_server
