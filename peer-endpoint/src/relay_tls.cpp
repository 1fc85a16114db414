#include "relay_tls.hpp"

#include <cerrno>
#include <cstring>

namespace quorvel::peer::detail {
namespace {

constexpr const char* priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// Pushes never block, so a send is retried only after an interrupted call; a few are plenty.
constexpr int max_send_retries = 8;

}  // namespace

Result<std::unique_ptr<RelayTls>> RelayTls::create(const RelayTarget& target,
                                                   const std::optional<std::string>& ca_file) {
  std::unique_ptr<RelayTls> tls(new RelayTls());
  tls->host_ = target.host;
  if (gnutls_certificate_allocate_credentials(&tls->credentials_) < 0)
    return std::unexpected(EndpointError::relay_unreachable());
  if (ca_file) {
    if (gnutls_certificate_set_x509_trust_file(tls->credentials_, ca_file->c_str(),
                                               GNUTLS_X509_FMT_PEM) <= 0)
      return std::unexpected(EndpointError::relay_ca_file_unreadable());
  } else if (gnutls_certificate_set_x509_system_trust(tls->credentials_) < 0) {
    return std::unexpected(EndpointError::relay_unreachable());
  }
  if (gnutls_init(&tls->session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0) {
    tls->session_ = nullptr;
    return std::unexpected(EndpointError::relay_unreachable());
  }
  const char* error_at = nullptr;
  if (gnutls_priority_set_direct(tls->session_, priority, &error_at) < 0 ||
      gnutls_credentials_set(tls->session_, GNUTLS_CRD_CERTIFICATE, tls->credentials_) < 0)
    return std::unexpected(EndpointError::relay_unreachable());
  // Server names are DNS names only: an IP literal is checked against the certificate's
  // IP addresses but never sent as a name.
  if (!target.ip)
    gnutls_server_name_set(tls->session_, GNUTLS_NAME_DNS, tls->host_.data(), tls->host_.size());
  gnutls_session_set_verify_cert(tls->session_, tls->host_.c_str(), 0);
  // The relay client keeps its own time limit.
  gnutls_handshake_set_timeout(tls->session_, 0);
  gnutls_transport_set_ptr(tls->session_, tls.get());
  gnutls_transport_set_pull_function(tls->session_, &RelayTls::pull);
  gnutls_transport_set_push_function(tls->session_, &RelayTls::push);
  return tls;
}

RelayTls::~RelayTls() {
  if (session_) gnutls_deinit(session_);
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

ssize_t RelayTls::pull(gnutls_transport_ptr_t self, void* data, size_t size) {
  auto* tls = static_cast<RelayTls*>(self);
  std::size_t available = tls->input_.size() - tls->input_start_;
  if (available == 0) {
    gnutls_transport_set_errno(tls->session_, EAGAIN);
    return -1;
  }
  std::size_t n = std::min(available, size);
  std::memcpy(data, tls->input_.data() + tls->input_start_, n);
  tls->input_start_ += n;
  if (tls->input_start_ == tls->input_.size()) {
    tls->input_.clear();
    tls->input_start_ = 0;
  }
  return static_cast<ssize_t>(n);
}

ssize_t RelayTls::push(gnutls_transport_ptr_t self, const void* data, size_t size) {
  auto* tls = static_cast<RelayTls*>(self);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  tls->output_.insert(tls->output_.end(), bytes, bytes + size);
  return static_cast<ssize_t>(size);
}

void RelayTls::feed(std::span<const std::uint8_t> bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void RelayTls::take_output(std::vector<std::uint8_t>& out) {
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

TlsStep RelayTls::fail(int code) {
  error_ = gnutls_strerror(code);
  return TlsStep::failed;
}

TlsStep RelayTls::handshake() {
  int rc = gnutls_handshake(session_);
  if (rc == GNUTLS_E_SUCCESS) return TlsStep::done;
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return TlsStep::need_more;
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) certificate_rejected_ = true;
  return fail(rc);
}

TlsStep RelayTls::receive(std::vector<std::uint8_t>& plaintext) {
  std::uint8_t buffer[16384];
  for (;;) {
    const std::size_t unread = input_.size() - input_start_;
    ssize_t n = gnutls_record_recv(session_, buffer, sizeof buffer);
    if (n > 0) {
      plaintext.insert(plaintext.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) return TlsStep::closed;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      // A post-handshake message (a session ticket, a key update) ends a call with AGAIN
      // while the records behind it wait in the input: go on while the call took bytes.
      if (input_.size() - input_start_ < unread || gnutls_record_check_pending(session_) > 0)
        continue;
      return TlsStep::done;
    }
    return fail(static_cast<int>(n));
  }
}

TlsStep RelayTls::send(std::span<const std::uint8_t> plaintext) {
  for (int retries = 0; !plaintext.empty();) {
    ssize_t n = gnutls_record_send(session_, plaintext.data(), plaintext.size());
    if ((n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) && ++retries < max_send_retries)
      continue;
    if (n < 0) return fail(static_cast<int>(n));
    plaintext = plaintext.subspan(static_cast<std::size_t>(n));
  }
  return TlsStep::done;
}

std::optional<relay::ChannelBinding> RelayTls::channel_binding() const {
  relay::ChannelBinding binding;
  if (gnutls_prf_rfc5705(session_, relay::kChannelBindingLabel.size(),
                         relay::kChannelBindingLabel.data(), 0, nullptr, binding.size(),
                         reinterpret_cast<char*>(binding.data())) < 0)
    return std::nullopt;
  return binding;
}

}  // namespace quorvel::peer::detail
